"""GPT disks whose partitions hold FAT volumes (or zeros)."""

from __future__ import annotations

import dataclasses
import os
import struct
import uuid
import zlib
from pathlib import Path
from typing import Mapping, Optional, Sequence

from .fat import FileContent, fat_add_files, list_fat_dir, read_fat_file


SECTOR = 512
ESP_TYPE_GUID = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"
GENERIC_DATA_TYPE_GUID = "0fc63daf-8483-4772-8e79-3d69d8477de4"


@dataclasses.dataclass
class Partition:
    """One GPT partition: the contents of `image` (a file), or `size_mib` of zeros."""
    image: Optional[os.PathLike] = None
    size_mib: Optional[int] = None
    type_guid: str = ESP_TYPE_GUID
    guid: str = dataclasses.field(default_factory=lambda: str(uuid.uuid4()))
    name: str = "EFI System Partition"
    attributes: int = 0
    # Filled in by make_gpt_disk.
    first_lba: int = 0
    last_lba: int = 0
    block_size: int = SECTOR

    @property
    def offset(self) -> int:
        return self.first_lba * self.block_size

    @property
    def size(self) -> int:
        return (self.last_lba - self.first_lba + 1) * self.block_size


@dataclasses.dataclass
class GptDisk:
    path: Path
    disk_guid: str
    partitions: list

    def read_file(self, index: int, path: str) -> Optional[bytes]:
        return read_fat_file(self.path, path, self.partitions[index].offset)

    def list_dir(self, index: int, path: str = "/") -> Optional[list]:
        return list_fat_dir(self.path, path, self.partitions[index].offset)

    def add_files(self, index: int, files: Mapping[str, FileContent]) -> None:
        fat_add_files(self.path, files, self.partitions[index].offset)


def _copy_sparse(src_path: os.PathLike, dst, offset: int) -> None:
    """Copies a file into `dst` at `offset`, skipping zero blocks so that
    mostly empty volumes stay sparse on the host."""
    chunk = 1 << 16
    zero = bytes(chunk)
    with open(src_path, "rb") as src:
        position = offset
        while True:
            block = src.read(chunk)
            if not block:
                break
            if block != zero[:len(block)]:
                dst.seek(position)
                dst.write(block)
            position += len(block)


def _gpt_header(disk_guid: uuid.UUID, current: int, backup: int, first_usable: int, last_usable: int,
                entries_lba: int, entries_crc: int, block_size: int = SECTOR) -> bytes:
    fields = [b"EFI PART", 0x00010000, 92, 0, 0, current, backup, first_usable, last_usable,
              disk_guid.bytes_le, entries_lba, 128, 128, entries_crc]
    fmt = "<8sIIIIQQQQ16sQIII"
    header = struct.pack(fmt, *fields)
    fields[3] = zlib.crc32(header)
    return struct.pack(fmt, *fields).ljust(block_size, b"\0")


def make_gpt_disk(path: os.PathLike, partitions: Sequence[Partition], disk_guid: Optional[str] = None,
                  align_mib: int = 1, block_size: int = SECTOR) -> GptDisk:
    """Writes a GPT disk at `path` with `partitions`, each aligned to
    `align_mib`, laid out in logical blocks of `block_size` bytes (boot it
    with Disk(..., block_size=) to match)."""
    path = Path(path)
    disk_uuid = uuid.UUID(disk_guid) if disk_guid else uuid.uuid4()
    align = (align_mib << 20) // block_size
    # The 16 KiB entry array in whole blocks.
    array_blocks = -(-128 * 128 // block_size)
    lba = align
    for p in partitions:
        if p.image is not None:
            size = Path(p.image).stat().st_size
        elif p.size_mib is not None:
            size = p.size_mib << 20
        else:
            raise ValueError("partition needs an image or a size")
        sectors = -(-size // block_size)
        p.block_size = block_size
        p.first_lba = lba
        p.last_lba = lba + sectors - 1
        lba = -(-(p.last_lba + 1) // align) * align
    total = lba + array_blocks + 1 + 1
    entries = b""
    for p in partitions:
        name = p.name.encode("utf-16-le")[:72].ljust(72, b"\0")
        entries += struct.pack("<16s16sQQQ72s", uuid.UUID(p.type_guid).bytes_le, uuid.UUID(p.guid).bytes_le,
                               p.first_lba, p.last_lba, p.attributes, name)
    entries = entries.ljust(128 * 128, b"\0")
    entries_crc = zlib.crc32(entries)
    first_usable, last_usable = 2 + array_blocks, total - 2 - array_blocks
    mbr = bytearray(block_size)
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\0\x02\0", 0xEE, b"\xff\xff\xff", 1, min(total - 1, 0xFFFFFFFF))
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.truncate(total * block_size)
        f.write(mbr)
        f.write(_gpt_header(disk_uuid, 1, total - 1, first_usable, last_usable, 2, entries_crc, block_size))
        f.write(entries.ljust(array_blocks * block_size, b"\0"))
        f.seek((total - 1 - array_blocks) * block_size)
        f.write(entries.ljust(array_blocks * block_size, b"\0"))
        f.write(_gpt_header(disk_uuid, total - 1, 1, first_usable, last_usable, total - 1 - array_blocks,
                            entries_crc, block_size))
        for p in partitions:
            if p.image is None:
                continue
            _copy_sparse(p.image, f, p.offset)
    return GptDisk(path, str(disk_uuid), list(partitions))

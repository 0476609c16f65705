"""Payload sections for unified images, built byte by byte for the boot
tests: flattened devicetrees, hardware-ID tables with the CHIDs of SMBIOS
fields, and Windows bitmaps."""

from __future__ import annotations

import hashlib
import struct
import uuid
from typing import Optional, Sequence

# ---------------------------------------------------------------- devicetrees

FDT_BEGIN_NODE, FDT_END_NODE, FDT_PROP, FDT_END = 1, 2, 3, 9


def _pad4(data: bytes) -> bytes:
    return data + bytes(-len(data) % 4)


def fdt(compatible: Optional[str], model: str = "bench board") -> bytes:
    """A devicetree: root node with "model" and, when given, "compatible",
    then a "cpus" child. Its totalsize is its length."""
    strings = b"model\0compatible\0"
    struct_block = struct.pack(">II", FDT_BEGIN_NODE, 0)
    value = model.encode() + b"\0"
    struct_block += struct.pack(">III", FDT_PROP, len(value), 0) + _pad4(value)
    if compatible is not None:
        value = compatible.encode() + b"\0"
        struct_block += struct.pack(">III", FDT_PROP, len(value), 6) + _pad4(value)
    struct_block += struct.pack(">I", FDT_BEGIN_NODE) + _pad4(b"cpus\0")
    struct_block += struct.pack(">III", FDT_END_NODE, FDT_END_NODE, FDT_END)
    header_size, rsvmap = 40, bytes(16)
    off_struct = header_size + len(rsvmap)
    off_strings = off_struct + len(struct_block)
    total = _pad4(bytes(off_strings + len(strings)))
    header = struct.pack(">10I", 0xd00dfeed, len(total), off_struct, off_strings, header_size, 17, 16, 0,
                         len(strings), len(struct_block))
    blob = header + rsvmap + struct_block + strings
    return blob + bytes(len(total) - len(blob))


# ---------------------------------------------------------------- hardware IDs

CHID_NAMESPACE = uuid.UUID("70ffd812-4c7f-4c7d-0000-000000000000")
# Fields hashed by each CHID type, by name.
CHID_FIELDS = {
    3: ("manufacturer", "family", "product", "sku", "baseboard_manufacturer", "baseboard_product"),
    4: ("manufacturer", "family", "product", "sku"),
    5: ("manufacturer", "family", "product"),
    6: ("manufacturer", "sku", "baseboard_manufacturer", "baseboard_product"),
    7: ("manufacturer", "sku"),
    8: ("manufacturer", "product", "baseboard_manufacturer", "baseboard_product"),
    9: ("manufacturer", "product"),
    10: ("manufacturer", "family", "baseboard_manufacturer", "baseboard_product"),
    11: ("manufacturer", "family"),
    13: ("manufacturer", "baseboard_manufacturer", "baseboard_product"),
}


def _trim(field: str) -> str:
    return field.lstrip(" ").lstrip("0").rstrip(" ")


def chid(chid_type: int, **fields: str) -> bytes:
    """The CHID of one type for SMBIOS fields given by name (missing ones are
    empty), as the 16 bytes of a GUID in UEFI byte order."""
    text = "&".join(_trim(fields.get(name, "")) for name in CHID_FIELDS[chid_type])
    digest = hashlib.sha1(CHID_NAMESPACE.bytes + text.encode("utf-16-le")).digest()
    name_based = bytearray(digest[:16])
    name_based[6] = (name_based[6] & 0x0F) | 0x50
    name_based[8] = (name_based[8] & 0x3F) | 0x80
    return uuid.UUID(bytes=bytes(name_based)).bytes_le


HWID_DEVICETREE = 0x1000001C


def hwids(entries: Sequence[tuple]) -> bytes:
    """A .hwids table: one devicetree entry per (chid bytes, compatible), a
    terminating entry, then the strings."""
    strings_at = (len(entries) + 1) * 28
    table, strings = b"", b""
    for chid_bytes, compatible in entries:
        offset = strings_at + len(strings)
        strings += compatible.encode() + b"\0"
        table += struct.pack("<I16sII", HWID_DEVICETREE, chid_bytes, 0, offset)
    return table + bytes(28) + strings


# ---------------------------------------------------------------- bitmaps


def bmp(rows: Sequence[Sequence[tuple]], bits: int = 24, alpha: bool = False) -> bytes:
    """A bitmap of `rows` (top row first) of (red, green, blue) pixels, or
    (red, green, blue, alpha) with alpha: 24-bit, or 32-bit with a 56-byte
    header whose masks include alpha."""
    height, width = len(rows), len(rows[0])
    dib = 56 if alpha else 40
    data = b""
    for row in reversed(rows):  # stored bottom-up
        line = b""
        for pixel in row:
            r, g, b = pixel[:3]
            line += bytes((b, g, r, pixel[3])) if bits == 32 else bytes((b, g, r))
        data += _pad4(line)
    header = struct.pack("<IiiHHIIiiII", dib, width, height, 1, bits, 3 if alpha else 0, len(data), 2835, 2835, 0,
                         0)
    if alpha:
        header += struct.pack("<4I", 0xFF0000, 0xFF00, 0xFF, 0xFF000000)
    offset = 14 + len(header)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + header + data

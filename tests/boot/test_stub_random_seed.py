"""The random-seed refresh under real firmware: a unified image with the probe
as its kernel image, started as the removable-media path of a GPT disk whose
ESP holds \\loader\\random-seed. The file is read back from the disk image
after the boot; the probe reports the seed table it was handed."""

import struct
import subprocess
import sys
import zlib
from pathlib import Path

import bench

MKUNIFIED = bench.REPO_DIR / "tools" / "mkunified"
IMAGE_PATH = r"\EFI\BOOT\BOOTX64.EFI"
SEED_PATH = "/loader/random-seed"
RANDOM_SEED_TABLE_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
RNG = ["-device", "virtio-rng-pci"]
OLD_SEED = b"\x5a" * 64


def unified_image(tmp_path: Path) -> Path:
    output = tmp_path / "unified.efi"
    subprocess.run([sys.executable, str(MKUNIFIED), "--stub", str(bench.efi_app("vostrel-stub")), "--output",
                    str(output), "--orvix", str(bench.efi_app("probe-x64")), "--cmdline", "console=ttyS0"],
                   check=True, capture_output=True)
    return output


def seed_disk(tmp_path: Path, seed: bytes, image: Path = None) -> bench.GptDisk:
    esp = bench.make_fat_image(tmp_path / "esp.img", {IMAGE_PATH: image or unified_image(tmp_path),
                                                      r"\loader\random-seed": seed})
    return bench.make_gpt_disk(tmp_path / "disk.img", [bench.Partition(image=esp)])


def boot(workdir: Path, disk: bench.GptDisk, firmware=bench.OVMF_X64, **kwargs) -> bench.BootResult:
    result = bench.boot(workdir, firmware, disks=[disk.path], stop_on=bench.PROBE_REPORT_END, timeout=180, **kwargs)
    assert result.stopped, result.describe()
    return result


def assert_refreshed(before: bytes, after: bytes, table: bytes):
    assert len(after) == len(before)
    assert after[32:] == bytes(len(before) - 32)
    assert after[:32] not in (before[:32], bytes(32))
    assert table is not None and len(table) == 32
    assert table != after[:32]


def test_file_and_table_get_new_seeds_on_every_boot(tmp_path):
    disk = seed_disk(tmp_path, OLD_SEED)
    first = boot(tmp_path / "first", disk, extra_args=RNG)
    after_first = disk.read_file(0, SEED_PATH)
    assert_refreshed(OLD_SEED, after_first, first.report.random_seed)

    second = boot(tmp_path / "second", disk, extra_args=RNG)
    after_second = disk.read_file(0, SEED_PATH)
    assert_refreshed(after_first, after_second, second.report.random_seed)
    assert second.report.random_seed != first.report.random_seed


def test_secure_boot_without_entropy_leaves_everything_alone(tmp_path):
    image = bench.sign_image(unified_image(tmp_path), tmp_path / "signed.efi")
    disk = seed_disk(tmp_path, OLD_SEED, image)
    result = boot(tmp_path / "boot", disk, firmware=bench.OVMF_SECURE_BOOT)
    assert disk.read_file(0, SEED_PATH) == OLD_SEED
    assert RANDOM_SEED_TABLE_GUID not in result.report.config_tables


def test_only_files_of_32_to_32768_bytes_are_rewritten(tmp_path):
    for size, message in ((31, "Random seed file is too short."), (32769, "Random seed file is too large."),
                          (32768, None)):
        work = tmp_path / str(size)
        work.mkdir()
        seed = bytes((i * 7 + 1) & 0xFF for i in range(size))
        disk = seed_disk(work, seed)
        result = boot(work / "boot", disk, extra_args=RNG)
        after = disk.read_file(0, SEED_PATH)
        if message:
            assert message in result.serial, result.describe()
            assert after == seed
            assert RANDOM_SEED_TABLE_GUID not in result.report.config_tables
        else:
            assert_refreshed(seed, after, result.report.random_seed)


def test_a_zeroed_primary_gpt_header_does_not_stop_the_refresh(tmp_path):
    # The firmware's own partition driver restores the primary header from
    # the backup before the stub runs.
    disk = seed_disk(tmp_path, OLD_SEED)
    with open(disk.path, "r+b") as f:
        f.seek(512)
        f.write(bytes(512))
    result = boot(tmp_path / "boot", disk, extra_args=RNG)
    assert_refreshed(OLD_SEED, disk.read_file(0, SEED_PATH), result.report.random_seed)


def test_a_primary_gpt_header_the_stub_refuses_falls_back_to_the_backup(tmp_path):
    # A revision the stub does not accept, with a correct CRC: the firmware
    # keeps the header as it is, the stub must take the backup.
    disk = seed_disk(tmp_path, OLD_SEED)
    with open(disk.path, "r+b") as f:
        f.seek(512)
        header = bytearray(f.read(512))
        size = struct.unpack_from("<I", header, 12)[0]
        struct.pack_into("<II", header, 8, 0x00010001, size)
        struct.pack_into("<I", header, 16, 0)
        struct.pack_into("<I", header, 16, zlib.crc32(bytes(header[:size])))
        f.seek(512)
        f.write(header)
    result = boot(tmp_path / "boot", disk, extra_args=RNG)
    assert_refreshed(OLD_SEED, disk.read_file(0, SEED_PATH), result.report.random_seed)
    with open(disk.path, "rb") as f:
        f.seek(512 + 8)
        assert struct.unpack("<I", f.read(4))[0] == 0x00010001  # still the primary the stub refused


def test_a_disk_of_4096_byte_blocks_gets_its_seed_refreshed(tmp_path):
    # Logical blocks of 4 KiB (the GPT and the ESP's FAT laid out in them):
    # the search reads whole blocks, finds the ESP and the refresh happens.
    esp = bench.make_fat_image(tmp_path / "esp.img", {IMAGE_PATH: unified_image(tmp_path),
                                                      r"\loader\random-seed": OLD_SEED},
                               size_mib=300, sector_size=4096)
    disk = bench.make_gpt_disk(tmp_path / "disk.img", [bench.Partition(image=esp)], block_size=4096)
    result = bench.boot(tmp_path / "boot", bench.OVMF_X64, disks=[bench.Disk(disk.path, block_size=4096)],
                        stop_on=bench.PROBE_REPORT_END, timeout=180, extra_args=RNG)
    assert result.stopped, result.describe()
    assert_refreshed(OLD_SEED, disk.read_file(0, SEED_PATH), result.report.random_seed)

"""The kernel image's command line, its own options and the initrd, under
OVMF: the unified image hands its UTF-16 line and combined initrd to the
kernel image, which converts the line to UTF-8, reads the initrd through
LoadFile2, publishes it as a configuration table and measures both into
PCR 9; started on its own, the kernel image reads "initrd=" files from its
volume. The test kernel (tests/testkernel/report.h) reports what it got."""

import hashlib
from pathlib import Path

import bench
from bench import mkunified
import report as testkernel_report

INITRD_TABLE_GUID = "5568e427-68fc-4f3d-ac74-ca555231cc68"
RNG = ["-device", "virtio-rng-pci"]

UCODE = bytes(range(1, 8))                                          # 7 bytes: 1 of padding
INITRD = bytes((i * 131 + 7) & 0xFF for i in range(300001))         # 3 of padding
# Non-ASCII text (2- and 3-byte UTF-8) and quotes, single blanks (the
# unified stub folds runs of blanks).
CMDLINE = 'console=ttyS0 name="caf\u00e9 \u00fcber \u4e2d\u6587" quote="a b" x=\u20ac'


def pad4(data: bytes) -> bytes:
    return data + bytes(-len(data) % 4)


COMBINED = pad4(UCODE) + pad4(INITRD)


def unified_kernel_image(tmp_path: Path, cmdline: str, kernel=None) -> Path:
    (tmp_path / "ucode.bin").write_bytes(UCODE)
    (tmp_path / "initrd.bin").write_bytes(INITRD)
    return mkunified(tmp_path / "unified.efi", "--orvix", kernel or bench.efi_app("kernel-image"),
                     "--cmdline", cmdline, "--ucode", tmp_path / "ucode.bin", "--initrd", tmp_path / "initrd.bin")


def kernel_report(result) -> dict:
    values = testkernel_report.parse_report(result.serial)
    assert values is not None, result.describe()
    return values


def number(values: dict, key: str) -> int:
    return testkernel_report.number(values[key])


def cmdline_bytes(values: dict) -> bytes:
    return testkernel_report.text(values["cmdline"]).encode("latin-1")


def config_table(values: dict, guid: str):
    for key, value in values.items():
        if key.startswith("config_table."):
            table_guid, address = value.split(",")
            if table_guid.lower() == guid:
                return int(address, 16)
    return None


def boot_unified(tmp_path: Path, cmdline: str, **kwargs):
    image = unified_kernel_image(tmp_path, cmdline)
    kwargs.setdefault("extra_args", RNG)
    return bench.boot(tmp_path / "boot", bench.OVMF_X64, kernel=image, append="",
                      stop_on=testkernel_report.END, timeout=180, **kwargs)


def check_initrd(values: dict, expected: bytes):
    """The initrd in boot_params (both halves) and in its table, intact."""
    base, size = number(values, "ramdisk_image"), number(values, "ramdisk_size")
    assert size == len(expected)
    assert values["initrd_sha256"] == hashlib.sha256(expected).hexdigest()
    assert values["initrd_table"] == f"{base:#x},{size:#x}"
    assert config_table(values, INITRD_TABLE_GUID) is not None
    return base


def test_unified_image_hands_over_the_line_and_the_initrd(tmp_path):
    result = boot_unified(tmp_path, CMDLINE)
    values = kernel_report(result)
    assert cmdline_bytes(values) == CMDLINE.encode("utf-8")
    check_initrd(values, COMBINED)
    assert number(values, "loadflags") & 0x02


def test_nokaslr_and_noinitrd(tmp_path):
    result = boot_unified(tmp_path, "console=ttyS0 nokaslr noinitrd")
    values = kernel_report(result)
    assert cmdline_bytes(values) == b"console=ttyS0 nokaslr noinitrd"
    assert number(values, "delta64") == 0
    assert number(values, "loadflags") & 0x02 == 0
    assert number(values, "ramdisk_image") == 0 and number(values, "ramdisk_size") == 0
    assert "initrd_table" not in values
    assert config_table(values, INITRD_TABLE_GUID) is None


def test_initrd_above_4gib_arrives_intact(tmp_path):
    """6 GiB with only 96 MiB below 4 GiB: once the unified stub's copy of
    a 64 MiB initrd fills low memory, the kernel image's copy (LoadFile2
    pages may lie anywhere) goes above 4 GiB."""
    big = bytes((i * 29 + 3) & 0xFF for i in range(4096)) * (16 * 1024)
    (tmp_path / "big.bin").write_bytes(big)
    image = mkunified(tmp_path / "unified.efi", "--orvix", bench.efi_app("kernel-image"),
                      "--cmdline", "console=ttyS0", "--initrd", tmp_path / "big.bin")
    result = bench.boot(tmp_path / "boot", bench.OVMF_X64, kernel=image, append="", memory=6144,
                        extra_args=RNG + ["-machine", "max-ram-below-4g=96M"],
                        stop_on=testkernel_report.END, timeout=240)
    values = kernel_report(result)
    base = check_initrd(values, big)
    assert base >= 1 << 32, values["ramdisk_image"]


# ---------------------------------------------------------------- initrd=

A_IMG = bytes((i * 7 + 1) & 0xFF for i in range(150001))   # not a multiple of 4: nothing pads it
B_IMG = bytes((i * 13 + 5) & 0xFF for i in range(1200000))  # more than one 1 MiB read
OPTION_WORDS = r"initrd=\a.img initrd=/b.img"


def check_option_files(values: dict):
    base = check_initrd(values, A_IMG + B_IMG)
    # Below the soft limit, initrd_addr_max.
    assert base + len(A_IMG + B_IMG) <= 0x80000000


def test_initrd_option_files_from_the_uefi_shell(tmp_path):
    esp = bench.make_fat_image(tmp_path / "esp.img", {
        r"\kernel.efi": bench.efi_app("kernel-image"),
        r"\a.img": A_IMG,
        r"\b.img": B_IMG,
        r"\startup.nsh": bench.startup_nsh(rf"kernel.efi console=ttyS0 {OPTION_WORDS}"),
    })
    result = bench.boot(tmp_path / "boot", bench.OVMF_X64, disks=[esp], extra_args=RNG,
                        stop_on=testkernel_report.END, timeout=240)
    values = kernel_report(result)
    assert cmdline_bytes(values).endswith(OPTION_WORDS.encode())
    check_option_files(values)


def test_an_empty_initrd_name_is_skipped(tmp_path):
    """OVMF refuses to open an empty name, which "initrd=/" would ask for:
    the name is skipped and the boot goes on with the other files."""
    words = r"initrd=\a.img initrd=/"
    esp = bench.make_fat_image(tmp_path / "esp.img", {
        r"\kernel.efi": bench.efi_app("kernel-image"),
        r"\a.img": A_IMG,
        r"\startup.nsh": bench.startup_nsh(rf"kernel.efi console=ttyS0 {words}"),
    })
    result = bench.boot(tmp_path / "boot", bench.OVMF_X64, disks=[esp], extra_args=RNG,
                        stop_on=testkernel_report.END, timeout=240)
    assert "Failed to" not in result.serial, result.describe()
    values = kernel_report(result)
    assert cmdline_bytes(values).endswith(words.encode())
    check_initrd(values, A_IMG)


def test_initrd_option_files_through_a_grub_chainloader(tmp_path):
    # GRUB's parser takes a backslash as an escape character.
    words = OPTION_WORDS.replace("\\", "\\\\")
    grub = bench.grub_efi_image(tmp_path / "grubx64.efi", f"chainloader /kernel.efi {words}\nboot\n")
    esp = bench.make_fat_image(tmp_path / "esp.img", {
        r"\EFI\BOOT\BOOTX64.EFI": grub,
        r"\kernel.efi": bench.efi_app("kernel-image"),
        r"\a.img": A_IMG,
        r"\b.img": B_IMG,
    })
    result = bench.boot(tmp_path / "boot", bench.OVMF_X64, disks=[esp], extra_args=RNG,
                        stop_on=testkernel_report.END, timeout=240)
    values = kernel_report(result)
    assert cmdline_bytes(values) == OPTION_WORDS.encode()
    check_option_files(values)


# ---------------------------------------------------------------- PCR 9

def extend(pcr: bytes, data: bytes) -> bytes:
    return hashlib.sha256(pcr + hashlib.sha256(data).digest()).digest()


def test_pcr9_is_untouched_before_the_kernel_image(tmp_path):
    """Neither OVMF nor the unified stub extends PCR 9: the probe, started
    where the kernel image would be, finds it zero with no events."""
    image = unified_kernel_image(tmp_path, "console=ttyS0", kernel=bench.efi_app("probe-x64"))
    result = bench.boot(tmp_path / "boot", bench.OVMF_X64, kernel=image, append="", tpm=True,
                        stop_on=bench.PROBE_REPORT_END, timeout=180)
    tpm = result.report.tpm
    assert tpm is not None, result.describe()
    assert tpm.pcrs[9] == bytes(32)
    assert not [e for e in tpm.events if e.pcr == 9]


def test_pcr9_replays_the_load_options_and_the_initrd(tmp_path):
    result = boot_unified(tmp_path, CMDLINE, tpm=True)
    values = kernel_report(result)
    assert "pcr9_sha256" in values, result.describe()
    # The raw LoadOptions: the stub's line as UTF-16 with its NUL.
    load_options = CMDLINE.encode("utf-16-le") + b"\0\0"
    expected = extend(extend(bytes(32), load_options), COMBINED)
    assert values["pcr9_sha256"] == expected.hex()

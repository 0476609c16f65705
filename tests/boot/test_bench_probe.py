"""The probe under real firmware: started from an ESP and by -kernel, on x64,
IA32 and Secure Boot firmware."""

import re

import pytest

import bench
from bench import utf16

# What OVMF prints once every boot option has failed; it then waits for a key.
FIRMWARE_GAVE_UP = re.compile(r"No bootable option or device was found|Press any key to enter the Boot Manager")


def esp_disk(tmp_path, files, guid):
    esp = bench.make_fat_image(tmp_path / "esp.img", files)
    return bench.make_gpt_disk(tmp_path / "disk.img", [bench.Partition(image=esp, guid=guid)])


def test_x64_probe_from_esp_default_path(tmp_path, probe_x64):
    guid = "6a3d9b1e-52c4-4e1f-9a0b-7c2e5f4d3a21"
    disk = esp_disk(tmp_path, {r"\EFI\BOOT\BOOTX64.EFI": probe_x64}, guid)
    result = bench.boot(tmp_path / "boot", bench.OVMF_X64, disks=[disk.path], stop_on=bench.PROBE_REPORT_END,
                        timeout=90)
    assert not result.timed_out, result.describe()
    report = result.report
    assert report.arch == "x64"
    assert report.partition_guid == guid
    assert report.file_path.upper() == r"\EFI\BOOT\BOOTX64.EFI"
    assert report.secure_boot == b"\x00"
    # Plain firmware hands over nothing of what a unified image adds.
    assert report.initrd is None
    assert report.variables == {}
    assert report.random_seed is None and report.devicetree is None
    assert report.tpm is None
    assert report.exit == "return 0x0"


# OVMF widens each byte of the -append text to 16 bits and adds a NUL; an
# empty command line gives no load options at all.
KERNEL_APPEND_CASES = [
    ("words", "console=ttyS0 quiet  x=1\ty=2", utf16("console=ttyS0 quiet  x=1\ty=2")),
    ("empty", "", b""),
    ("none", None, b""),
    ("utf8-bytes-widened", "z\u00fcrich", bytes.fromhex("7a00c300bc0072006900630068000000")),
]


@pytest.mark.parametrize("append,expected", [c[1:] for c in KERNEL_APPEND_CASES],
                         ids=[c[0] for c in KERNEL_APPEND_CASES])
def test_x64_kernel_append_gives_exact_load_options(tmp_path, probe_x64, append, expected):
    result = bench.boot(tmp_path, bench.OVMF_X64, kernel=probe_x64, append=append, stop_on=bench.PROBE_REPORT_END)
    report = result.report
    assert report.load_options == expected
    assert int(report.get("load_options.size")) == len(expected)
    assert report.load_options == bench.kernel_load_options(append)


def test_x64_probe_leaves_through_debug_exit_when_asked(tmp_path, probe_x64):
    result = bench.boot(tmp_path, bench.OVMF_X64, kernel=probe_x64, append="probe.exit=42")
    assert result.debug_exit == 42, result.describe()
    assert result.report.exit == "debug-exit 42"


def test_x64_probe_powers_off_when_asked(tmp_path, probe_x64):
    result = bench.boot(tmp_path, bench.OVMF_X64, kernel=probe_x64, append="probe.poweroff")
    assert result.powered_off, result.describe()
    assert result.report.exit == "poweroff"


def test_ia32_probe_under_ia32_firmware(tmp_path, probe_ia32):
    guid = "0b7e4c2a-91d3-4f58-a6e0-3c5d8b1f2e47"
    disk = esp_disk(tmp_path, {r"\EFI\BOOT\BOOTIA32.EFI": probe_ia32}, guid)
    result = bench.boot(tmp_path / "boot", bench.OVMF_IA32, disks=[disk.path], stop_on=bench.PROBE_REPORT_END)
    report = result.report
    assert report.arch == "ia32"
    assert report.partition_guid == guid
    assert report.exit == "return 0x0"


def test_ia32_kernel_append_gives_exact_load_options(tmp_path, probe_ia32):
    text = "root=/dev/vda1 probe.exit=5"
    result = bench.boot(tmp_path, bench.OVMF_IA32, kernel=probe_ia32, append=text)
    assert result.debug_exit == 5, result.describe()
    assert result.report.arch == "ia32"
    assert result.report.load_options == utf16(text)


def test_secure_boot_runs_signed_probe(tmp_path, signed_probe_x64):
    disk = esp_disk(tmp_path, {r"\EFI\BOOT\BOOTX64.EFI": signed_probe_x64}, "5e1f0c3b-7a2d-4b69-8e14-d0c9a7b6f523")
    result = bench.boot(tmp_path / "boot", bench.OVMF_SECURE_BOOT, disks=[disk.path],
                        stop_on=bench.PROBE_REPORT_END)
    report = result.report
    assert report.secure_boot == b"\x01"
    assert report.setup_mode == b"\x00"


def test_secure_boot_refuses_unsigned_probe(tmp_path, probe_x64):
    disk = esp_disk(tmp_path, {r"\EFI\BOOT\BOOTX64.EFI": probe_x64}, "9c4b2e7d-3f1a-4c85-b2d6-e8a0f5c71b39")
    # The firmware refuses the image, finds nothing else and waits for a key:
    # stop once it says so, or time out; either way the probe never ran.
    result = bench.boot(tmp_path / "boot", bench.OVMF_SECURE_BOOT, disks=[disk.path], stop_on=FIRMWARE_GAVE_UP,
                        timeout=60)
    assert result.reports == []
    assert bench.PROBE_REPORT_BEGIN not in result.serial
    assert "Access Denied" in result.serial, result.describe()

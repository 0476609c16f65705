"""The stub's main road under real firmware: a unified image with the probe
as its kernel image, started by OVMF through -kernel/-append. The probe
reports the command line and the initrd it was handed; the stub logs the
kernel image's return and goes back to the firmware. Also: profiles, the
SMBIOS command-line extra, the boot protocol's handover entry and Secure
Boot."""

import hashlib
import re
import struct
from pathlib import Path

import pytest

import bench
from bench import mkunified

FIRMWARE_RESUMED = re.compile(r"^BdsDxe: ", re.M)
STARTED_AND_RETURNED = re.compile(
    r"^\.\./src/boot/kernel-start\.cpp:[0-9]+@orvix_exec: Error starting kernel image: Success$", re.M)
HANDOVER_END = "HANDOVER-REPORT-END"

UCODE = bytes(range(1, 6))                                         # 5 bytes: 3 of padding
INITRD = bytes((i * 37 + 11) & 0xFF for i in range(70001))         # 70001 bytes: 3 of padding
EMBEDDED_CMDLINE = "console=ttyS0 embedded.line"


def pad4(data: bytes) -> bytes:
    return data + bytes(-len(data) % 4)


COMBINED_SHA256 = hashlib.sha256(pad4(UCODE) + pad4(INITRD)).digest()


def payload(tmp_path: Path, name: str, data: bytes) -> Path:
    path = tmp_path / name
    path.write_bytes(data)
    return path


def probe_image(tmp_path: Path, *extra, kernel=None) -> Path:
    """.orvix, .cmdline, .ucode and .initrd, then what the test adds."""
    kernel = kernel or bench.efi_app("probe-x64")
    return mkunified(tmp_path / "unified.efi", "--orvix", kernel, "--cmdline", EMBEDDED_CMDLINE,
                     "--ucode", payload(tmp_path, "ucode.bin", UCODE),
                     "--initrd", payload(tmp_path, "initrd.bin", INITRD), *extra)


def after_return(serial: str) -> bool:
    """Stop once the stub has logged the return and the firmware has moved on."""
    found = STARTED_AND_RETURNED.search(serial)
    return bool(found and FIRMWARE_RESUMED.search(serial, found.end()))


def boot_to_return(workdir: Path, image: Path, append, firmware=bench.OVMF_X64, **kwargs):
    return bench.boot(workdir, firmware, kernel=image, append=append, stop_on=after_return, timeout=150, **kwargs)


def test_loader_line_initrd_and_return(tmp_path):
    image = probe_image(tmp_path)
    result = boot_to_return(tmp_path / "boot", image, "probe.return=0  loader.line=1")
    assert result.stopped, result.describe()
    report = result.report
    # Without Secure Boot the loader's line wins over .cmdline (a run of
    # blanks stays a run of spaces).
    assert report.load_options_text == "probe.return=0  loader.line=1"
    assert report.initrd is not None, result.describe()
    assert report.initrd.size == len(pad4(UCODE) + pad4(INITRD))
    assert report.initrd.sha256 == COMBINED_SHA256
    # The probe's report comes before the stub's line, the firmware after it.
    assert result.serial.index(bench.PROBE_REPORT_END) < STARTED_AND_RETURNED.search(result.serial).start()


def test_empty_append_takes_the_embedded_line(tmp_path):
    image = probe_image(tmp_path)
    result = boot_to_return(tmp_path / "boot", image, "")
    assert result.stopped, result.describe()
    assert result.report.load_options_text == EMBEDDED_CMDLINE


def test_profile_one_gets_its_command_line(tmp_path):
    image = probe_image(tmp_path,
                        "--profile", payload(tmp_path, "p0", b"ID=zero\n"), "--cmdline", "console=ttyS0 profile=0",
                        "--profile", payload(tmp_path, "p1", b"ID=one\n"), "--cmdline", "console=ttyS0 profile=1")
    result = boot_to_return(tmp_path / "boot", image, "@1")
    assert result.stopped, result.describe()
    assert result.report.load_options_text == "console=ttyS0 profile=1"


def test_smbios_oem_string_extends_the_line(tmp_path):
    image = probe_image(tmp_path)
    smbios = ["-smbios", "type=11,value=io.vostrel.stub.kernel-cmdline-extra=extra.from=smbios\tx "]
    result = boot_to_return(tmp_path / "boot", image, "", extra_args=smbios)
    assert result.stopped, result.describe()
    assert result.report.load_options_text == EMBEDDED_CMDLINE + " extra.from=smbios x"


# ---------------------------------------------------------------- handover

def parse_handover(serial: str) -> dict:
    begin = serial.rindex("HANDOVER-REPORT-BEGIN")
    end = serial.index(HANDOVER_END, begin)
    fields = {}
    for line in serial[begin:end].splitlines()[1:]:
        key, _, value = line.partition("=")
        fields[key] = value
    return fields


def after_handover_return(serial: str) -> bool:
    """The entry's report, then the firmware moving on once the stub returned."""
    end = serial.find(HANDOVER_END)
    return end >= 0 and bool(FIRMWARE_RESUMED.search(serial, end))


def test_handover_entry_gets_the_boot_parameter_page(tmp_path):
    kernel = bench.efi_app("handover-probe-x64")
    raw = kernel.read_bytes()
    image = probe_image(tmp_path, kernel=kernel)
    result = bench.boot(tmp_path / "boot", kernel=image, append="handover.line=1 \u00e9",
                        stop_on=after_handover_return, timeout=150)
    assert result.stopped, result.describe()
    # The image-loader path was not taken: no StartImage return to report.
    assert "Error starting kernel image" not in result.serial, result.describe()
    report = parse_handover(result.serial)
    value = lambda key: int(report[key], 16)
    page = bytes.fromhex(report["page"])
    assert len(page) == 4096

    # OVMF widens each byte of -append to one UTF-16 unit; the stub's 8-bit
    # copy turns units of 0x7F and above into blanks.
    line = bytes.fromhex(report["cmdline"])
    assert line == "handover.line=1 \u00e9".encode("utf-8").replace(b"\xc3", b" ").replace(b"\xa9", b" ")

    # The header copy: 0x6A + 0x11 bytes from 0x1F1, with the stub's fields.
    header_len = raw[0x201] + 0x11
    assert page[0x1F1 + header_len:0x300] == bytes(0x300 - 0x1F1 - header_len)
    assert value("type_of_loader") == 0xFF
    assert value("setup_sects") == 4               # 0 in the image
    assert raw[0x1F1] == 0
    assert page[0x1F2:0x210] == raw[0x1F2:0x210]
    assert page[0x22C:0x1F1 + header_len] == raw[0x22C:0x1F1 + header_len]
    assert value("handover_offset") == struct.unpack_from("<I", raw, 0x264)[0]
    assert value("entry") == value("code32_start") + value("handover_offset") + 512
    assert value("code32_start") % 512 == 0
    assert value("system_table.signature") == 0x5453595320494249

    # No can_4g: everything below 4 GiB, the command line below 0xA0000.
    assert value("params") < 1 << 32 and value("params") % 4096 == 0
    assert 0 < value("cmd_line_ptr") <= 0xA0000
    assert value("ramdisk_size") == len(pad4(UCODE) + pad4(INITRD))
    assert bytes.fromhex(report["ramdisk_sha256"]) == COMBINED_SHA256
    assert value("ramdisk_image") + value("ramdisk_size") <= 1 << 32


# ------------------------------------------------------------- Secure Boot

def test_secure_boot_starts_the_unsigned_kernel_with_the_embedded_line(tmp_path):
    image = probe_image(tmp_path)
    signed = bench.sign_image(image, tmp_path / "signed.efi")
    result = boot_to_return(tmp_path / "signed", signed, "init=/bin/sh probe.return=0",
                            firmware=bench.OVMF_SECURE_BOOT)
    assert result.stopped, result.describe()
    report = result.report
    assert report.secure_boot == b"\x01"
    # The probe inside is unsigned: only the override let it load. The
    # loader's line is dropped for .cmdline.
    assert report.load_options_text == EMBEDDED_CMDLINE
    assert report.initrd.sha256 == COMBINED_SHA256


def test_secure_boot_refuses_an_unsigned_unified_image(tmp_path):
    image = probe_image(tmp_path)
    result = bench.boot(tmp_path / "unsigned", bench.OVMF_SECURE_BOOT, kernel=image, append="probe.return=0",
                        stop_on=FIRMWARE_RESUMED, timeout=120)
    assert result.stopped, result.describe()
    assert bench.PROBE_REPORT_BEGIN not in result.serial
    assert "../src/boot/" not in result.serial

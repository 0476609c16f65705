"""The kernel image started by firmware and by loaders, entering the test
kernel: OVMF's own -kernel/-append loader (the PE entry), the unified image
(its LoadImage path and its handover path), QEMU's -initrd and a third-party
boot loader's chainloader. The test kernel prints what it received on COM1
(format in tests/testkernel/report.h)."""

import hashlib
import struct
from pathlib import Path

import pytest

import bench
from bench import mkunified
from kernel_boot import RNG, boot_kernel, check_firmware_handoff, kernel_report


def test_pe_entry_from_kernel_and_append(tmp_path):
    image = bench.efi_app("kernel-image")
    result = boot_kernel(tmp_path / "boot", kernel=image, append="console=ttyS0 root=/dev/vda1")
    report = kernel_report(result)
    assert report.value("type_of_loader") == 0x21
    assert report.header_field(0x1F2, 2) == 1          # root_flags
    assert report.header_field(0x1FA, 2) == 0xFFFF     # vid_mode
    assert report.header_field(0x22C, 4) == 0x7FFFFFFF  # initrd_addr_max
    assert report.value("loadflags") & 0x02
    assert report["cmdline"] == "console=ttyS0 root=/dev/vda1"
    check_firmware_handoff(report)
    # With the firmware's RNG the virtual offset is random (an offset of 0 is
    # one choice out of hundreds).
    assert report.value("delta64") != 0


def test_nokaslr_runs_the_kernel_at_its_link_address(tmp_path):
    result = boot_kernel(tmp_path / "boot", kernel=bench.efi_app("kernel-image"), append="nokaslr")
    report = kernel_report(result)
    assert report.value("delta64") == 0
    assert report.value("loadflags") & 0x02 == 0
    check_firmware_handoff(report)


def test_payload_decodes_on_a_processor_with_bmi2(tmp_path):
    # The decoder picks its BMI2 code and the Huffman assembly at run time;
    # QEMU's default model has no BMI2, "max" has it.
    result = boot_kernel(tmp_path / "boot", kernel=bench.efi_app("kernel-image"), append="console=ttyS0",
                         extra_args=[*RNG, "-cpu", "max"])
    report = kernel_report(result)
    assert report["cmdline"] == "console=ttyS0"
    check_firmware_handoff(report)


def test_unified_image_starts_it_through_load_image(tmp_path):
    unified = mkunified(tmp_path / "unified.efi", "--orvix", bench.efi_app("kernel-image"),
                        "--cmdline", "console=ttyS0 from.unified")
    result = boot_kernel(tmp_path / "boot", kernel=unified, append="")
    report = kernel_report(result)
    assert report.value("type_of_loader") == 0x21
    assert report["cmdline"] == "console=ttyS0 from.unified"
    check_firmware_handoff(report)


def handover_copy(source: Path, target: Path) -> Path:
    """The kernel image with PE MajorImageVersion 0: the stub takes its handover entry."""
    data = bytearray(source.read_bytes())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    struct.pack_into("<H", data, pe + 24 + 44, 0)
    target.write_bytes(data)
    return target


def test_unified_image_enters_the_64bit_handover_entry(tmp_path):
    source = bench.efi_app("kernel-image")
    kernel = handover_copy(source, tmp_path / "kernel-image-v0.efi")
    unified = mkunified(tmp_path / "unified.efi", "--orvix", kernel, "--cmdline", "console=ttyS0 via.handover")
    result = boot_kernel(tmp_path / "boot", kernel=unified, append="")
    report = kernel_report(result)
    # The stub built the page: its loader type and its copy of the image's
    # setup header, which the entry stub leaves as it is but for the
    # setup_data chain it appends to (the stdvga's option ROM).
    assert report.value("type_of_loader") == 0xFF
    raw = source.read_bytes()
    header = report.setup_header
    header_end = 0x202 + raw[0x201]  # the header's own length
    assert header[0x1F2 - 0x1F1:0x210 - 0x1F1] == raw[0x1F2:0x210]
    assert header[0x22C - 0x1F1:0x250 - 0x1F1] == raw[0x22C:0x250]
    assert header[0x258 - 0x1F1:header_end - 0x1F1] == raw[0x258:header_end]
    assert report.value("setup_data_count") >= 1
    assert report["cmdline"] == "console=ttyS0 via.handover"
    check_firmware_handoff(report)


def test_qemu_kernel_with_initrd(tmp_path):
    data = bytes((i * 53 + 7) & 0xFF for i in range(300001))
    initrd = tmp_path / "initrd.img"
    initrd.write_bytes(data)
    result = boot_kernel(tmp_path / "boot", kernel=bench.efi_app("kernel-image"), append="console=ttyS0 rd",
                         extra_args=RNG + ["-initrd", str(initrd)])
    report = kernel_report(result)
    # The firmware's loader names the initrd on the line it passes and serves
    # it through LoadFile2 on the initrd media device path.
    assert report["cmdline"] == "console=ttyS0 rd initrd=initrd"
    assert report.value("ramdisk_size") == len(data)
    assert report["initrd_sha256"] == hashlib.sha256(data).hexdigest()
    base, size = report.numbers("initrd_table")
    assert (base, size) == (report.value("ramdisk_image"), len(data))
    check_firmware_handoff(report)


def test_chainloader_passes_its_words(tmp_path):
    loader = bench.grub_efi_image(tmp_path / "loader.efi", "chainloader /kernel.efi console=ttyS0 chained\nboot\n")
    esp = bench.make_fat_image(tmp_path / "esp.img", {r"\EFI\BOOT\BOOTX64.EFI": loader,
                                                     r"\kernel.efi": bench.efi_app("kernel-image")})
    result = boot_kernel(tmp_path / "boot", disks=[esp])
    report = kernel_report(result)
    assert report["cmdline"] == "console=ttyS0 chained"
    assert report.value("type_of_loader") == 0x21
    check_firmware_handoff(report)

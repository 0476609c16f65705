"""The kernel image started by firmware and by loaders, entering the test
kernel: OVMF's own -kernel/-append loader (the PE entry), the unified image
(its LoadImage path and its handover path), QEMU's -initrd and a third-party
boot loader's chainloader. The test kernel prints what it received on COM1
(format in tests/testkernel/report.h)."""

import hashlib
import struct
import sys
from pathlib import Path

import pytest

import bench
from bench import mkunified

sys.path.insert(0, str(bench.REPO_DIR / "tests" / "testkernel"))
import report as testkernel_report  # noqa: E402

REPORT_END = testkernel_report.END
BOOT_MEMMAP_TABLE_GUID = "800f683f-d08b-423a-a293-965c3c6fe2b4"
# OVMF offers EFI_RNG_PROTOCOL through this device, so placement is random.
RNG = ["-device", "virtio-rng-pci"]

EFI_LOADER_CODE = 1
EFI_CONVENTIONAL = 7
EFI_MEMORY_SP = 1 << 18
# EFI memory type -> e820 type (soft-reserved replaces RAM for the usable types).
E820_OF_EFI = {0: 2, 1: 1, 2: 1, 3: 1, 4: 1, 5: 2, 6: 2, 7: 1, 8: 5, 9: 3, 10: 4, 11: 2, 12: 2, 13: 2, 14: 7, 15: 1}
SOFT_RESERVABLE = {1, 2, 3, 4, 7}
E820_SOFT_RESERVED = 0xEFFFFFFF


class KernelReport:
    """One test-kernel report: `fields` maps each key to its text."""

    def __init__(self, fields: dict):
        self.fields = fields

    def __getitem__(self, key):
        return testkernel_report.text(self.fields[key])

    def value(self, key) -> int:
        return int(self.fields[key], 16)

    def numbers(self, key) -> list:
        return [int(v, 16) for v in self.fields[key].split(",")]

    def indexed(self, prefix) -> list:
        out, i = [], 0
        while f"{prefix}{i}" in self.fields:
            out.append(self.numbers(f"{prefix}{i}"))
            i += 1
        return out

    @property
    def setup_header(self) -> bytes:
        return bytes.fromhex(self.fields["setup_header"])  # boot_params 0x1F1 .. 0x26C

    def header_field(self, offset, size):
        return int.from_bytes(self.setup_header[offset - 0x1F1:offset - 0x1F1 + size], "little")

    def e820(self) -> list:
        """boot_params' table, then the entries of an e820 extension node."""
        entries = self.indexed("e820.")
        for n in range(self.value("setup_data_count")):
            entries += self.indexed(f"setup_data.{n}.e820.")
        return entries

    def efi_map(self) -> list:
        """[type, start, pages, attribute] of the memory map efi_info names."""
        return self.indexed("efi_memmap.")

    def config_table(self, guid):
        for _, (g, addr) in sorted((int(k.split(".")[1]), v.split(",")) for k, v in self.fields.items()
                                   if k.startswith("config_table.")):
            if g == guid:
                return int(addr, 16)
        return None


def kernel_report(result) -> KernelReport:
    fields = testkernel_report.parse_report(result.serial)
    assert fields is not None, result.describe()
    return KernelReport(fields)


def boot_kernel(workdir, **kwargs):
    kwargs.setdefault("extra_args", RNG)
    return bench.boot(workdir, bench.OVMF_X64, stop_on=REPORT_END, timeout=150, **kwargs)


def expected_e820(efi_map) -> list:
    """The conversion rules applied to the final EFI map."""
    out = []
    for type_, start, pages, attribute in efi_map:
        if type_ > 15:
            continue
        e820 = E820_OF_EFI[type_]
        if type_ in SOFT_RESERVABLE and attribute & EFI_MEMORY_SP:
            e820 = E820_SOFT_RESERVED
        size = pages * 4096
        if out and out[-1][2] == e820 and out[-1][0] + out[-1][1] == start:
            out[-1][1] += size
        else:
            out.append([start, size, e820])
    return out


def check_firmware_handoff(report: KernelReport, signature="EL64"):
    """What every firmware boot through a firmware entry must hand the kernel
    (EL32 from 32-bit firmware)."""
    # efi_info: the loader signature, the system table (the kernel found the
    # firmware's configuration tables through it) and the published map.
    assert report["efi_loader_signature"] == signature
    assert report.value("config_table_count") > 0
    table = report.config_table(BOOT_MEMMAP_TABLE_GUID)
    assert table is not None
    map_size, desc_size, desc_version, _key, buffer_size = report.numbers("boot_memmap_table")
    assert report.value("efi_memmap") == table + 40
    assert report.value("efi_memmap_size") == map_size
    assert report.value("efi_memdesc_size") == desc_size
    assert report.value("efi_memdesc_version") == desc_version == 1
    assert buffer_size >= map_size
    assert report.value("alt_mem_k") == 0x8000

    efi_map = report.efi_map()
    assert len(efi_map) == map_size // desc_size
    assert report.e820() == expected_e820(efi_map)

    # The kernel: 2 MiB-aligned at or above 16 MiB inside loader code, and the
    # relocated 32-bit and 64-bit fields agree on its virtual offset.
    base = report.value("phys_base")
    assert base % 0x200000 == 0 and base >= 0x1000000
    assert any(t == EFI_LOADER_CODE and start <= base < start + pages * 4096 for t, start, pages, _ in efi_map)
    assert report.value("delta_agree") == 1
    assert report.value("delta64") % 0x200000 == 0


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

"""Boots that end in the test kernel's report (tests/testkernel/report.h), and the checks of
that report which several kernel boot tests share:

- through a firmware entry on OVMF: boot_kernel() boots, kernel_report()
  parses (KernelReport), check_firmware_handoff() checks what every
  firmware entry must hand the kernel;
- through the boot protocol's 32-bit and 64-bit entries from our own
  loaders (tests/loaders): boot_32bit() on SeaBIOS, boot_64bit() on OVMF,
  report_of() parses (a dict of fields), check_kernel_ran() and
  check_rsdp() check, and loader_e820()/loader_value() read what the loader
  printed before its jump."""

import re
from pathlib import Path

import bench
import report as testkernel_report

REPORT_END = testkernel_report.END


# ------------------------------------------------------------ firmware entries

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


# ------------------------------------------------------ boot-protocol entries

MULTIBOOT_LOADER = bench.BUILD_DIR / "tests" / "loaders" / "multiboot" / "multiboot-loader.elf"
MIB = 1 << 20
# The initrd the boot-protocol loaders hand over unless a test gives another.
INITRD = bytes((i * 37 + (i >> 9)) & 0xFF for i in range(200_003))


def report_of(result) -> dict:
    fields = testkernel_report.parse_report(result.serial)
    assert fields is not None, result.describe()
    return fields


def number(fields, key) -> int:
    return int(fields[key], 16)


def kernel_e820(fields) -> list:
    return [[int(v, 16) for v in fields[f"e820.{i}"].split(",")] for i in range(number(fields, "e820_entries"))]


def loader_e820(serial) -> list:
    entries = {}
    for index, value in re.findall(r"^loader-e820\.(\d+)=(\S+)$", serial, re.M):
        entries[int(index)] = [int(v, 16) for v in value.split(",")]
    return [entries[i] for i in sorted(entries)]


def loader_value(serial, key) -> int:
    match = re.search(rf"^{key}=(0x[0-9a-f]+)$", serial, re.M)
    assert match, f"{key} missing from the loader's output"
    return int(match.group(1), 16)


def command_line(fields) -> bytes:
    return testkernel_report.text(fields["cmdline"]).encode("latin-1")


def boot_32bit(workdir, append, *, initrd=INITRD, memory=512, cpu=None, timeout=120, stop_on=REPORT_END):
    """The multiboot loader on SeaBIOS; the kernel image and the initrd are its modules."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    modules = [str(bench.efi_app("kernel-image"))]
    if initrd is not None:
        (workdir / "initrd.img").write_bytes(initrd)
        modules.append(str(workdir / "initrd.img"))
    extra = ["-initrd", ",".join(modules)]
    if cpu:
        extra += ["-cpu", cpu]
    return bench.boot(workdir / "boot", bench.SEABIOS, kernel=MULTIBOOT_LOADER, append=append, memory=memory,
                      extra_args=extra, stop_on=stop_on, timeout=timeout)


def boot_64bit(workdir, cmdline, *, initrd=INITRD, sentinel=False, setup_loop=False, handover=False, cpu=None,
               timeout=150):
    """The UEFI loader on OVMF, from a volume that holds the image, the initrd and the command line;
    with handover, it plays a handover loader that fills the page from the image's first sector."""
    workdir = Path(workdir)
    workdir.mkdir(parents=True, exist_ok=True)
    files = {r"\EFI\BOOT\BOOTX64.EFI": bench.efi_app("uefi64-loader"),
             r"\kernel-image.efi": bench.efi_app("kernel-image"),
             r"\cmdline.txt": cmdline.encode()}
    if initrd is not None:
        files[r"\initrd.img"] = initrd
    if sentinel:
        files[r"\sentinel"] = b""
    if setup_loop:
        files[r"\setup-loop"] = b""
    if handover:
        files[r"\handover"] = b""
    esp = bench.make_fat_image(workdir / "esp.img", files)
    extra = ["-cpu", cpu] if cpu else []
    return bench.boot(workdir / "boot", bench.OVMF_X64, disks=[esp], extra_args=extra, stop_on=REPORT_END,
                      timeout=timeout)


def check_rsdp(fields):
    """acpi_rsdp_addr names an RSDP whose checksums hold (the extended one from revision 2 on)."""
    assert number(fields, "acpi_rsdp_addr") != 0
    assert fields["acpi_rsdp_signature"] == "ok"
    raw = bytes.fromhex(fields["acpi_rsdp"])
    assert sum(raw[:20]) % 256 == 0
    if raw[15] >= 2:
        assert len(raw) == 36 and sum(raw) % 256 == 0


def check_kernel_ran(fields):
    base = number(fields, "phys_base")
    assert base % (2 * MIB) == 0 and base >= 16 * MIB
    assert number(fields, "delta_agree") == 1
    assert number(fields, "delta64") % (2 * MIB) == 0

"""The kernel image entered through the boot protocol's 32-bit and 64-bit
entries by loaders of our own, entering the test kernel:

- the 32-bit entry from a multiboot program (tests/loaders/multiboot) that
  QEMU's -kernel starts on SeaBIOS, with the kernel image and the initrd as
  its modules and its own command line (without its file name) as the
  kernel's;
- the 64-bit entry (+0x200) from a UEFI application (tests/loaders/uefi64)
  that exits boot services first, and the 64-bit handover entry from the
  same application playing a handover loader.

Both loaders print the e820 table they hand over as "loader-e820.N=" lines
before the jump; the test kernel's report (tests/testkernel/report.h)
shows what arrived."""

import hashlib
import re

import pytest

import bench
import report as testkernel_report
from kernel_boot import (INITRD, MIB, boot_32bit, boot_64bit, check_kernel_ran, check_rsdp, command_line,
                         kernel_e820, loader_e820, loader_value, number, report_of)

# Blanks in runs, quotes, a tab, shell and option characters, a byte above
# 0x7f and a trailing blank: the kernel must see exactly these bytes.
ODD_COMMAND_LINE = 'nokaslr  earlyprintk=serial,ttyS0,115200 a="b  c" \tx$y#z é= '


def test_32bit_entry_hands_over_command_line_initrd_and_memory_map(tmp_path):
    result = boot_32bit(tmp_path, ODD_COMMAND_LINE)
    fields = report_of(result)
    check_kernel_ran(fields)
    assert command_line(fields) == ODD_COMMAND_LINE.encode()
    assert fields["initrd_sha256"] == hashlib.sha256(INITRD).hexdigest()
    assert number(fields, "type_of_loader") == 0xFF

    e820 = kernel_e820(fields)
    assert e820 and e820 == loader_e820(result.serial)
    ram = sum(size for _, size, kind in e820 if kind == 1)
    assert 500 * MIB <= ram <= 512 * MIB
    # Found by the image in the BIOS area: the loader left the field 0.
    check_rsdp(fields)

    # nokaslr: the kernel runs where the loader put the image, unrelocated.
    assert number(fields, "phys_base") == 16 * MIB
    assert number(fields, "delta64") == 0 and number(fields, "delta32") == 0
    assert not number(fields, "loadflags") & 0x02


def test_32bit_entry_without_initrd_or_command_line(tmp_path):
    fields = report_of(boot_32bit(tmp_path, "", initrd=None))
    check_kernel_ran(fields)
    assert command_line(fields) == b""
    assert fields["initrd_sha256"] == "(none)"


def test_32bit_entry_stops_silently_on_a_cpu_without_long_mode(tmp_path):
    result = boot_32bit(tmp_path, "nokaslr earlyprintk=serial,ttyS0,115200", cpu="qemu32", timeout=25, stop_on=None)
    assert "loader: entering the kernel image" in result.serial, result.describe()
    assert testkernel_report.BEGIN not in result.serial
    # Halted for good: neither a report, nor a reset (which -no-reboot turns into an exit).
    assert result.timed_out, result.describe()


# Below 0xb0000000 of RAM every machine type keeps it all below 4 GiB.
HIGH_LOAD_MEMORY = 2800
HIGH_LOAD = 0x81000000


def test_32bit_entry_runs_from_a_high_load_address(tmp_path):
    fields = report_of(boot_32bit(tmp_path, f"loader-place={HIGH_LOAD:#x},0x200000 nokaslr", initrd=None,
                                  memory=HIGH_LOAD_MEMORY))
    check_kernel_ran(fields)
    assert number(fields, "phys_base") == HIGH_LOAD
    assert command_line(fields) == b"nokaslr"


def test_32bit_entry_refuses_an_output_that_would_lie_past_4_gib(tmp_path):
    # kernel_alignment 2 GiB rounds the load address up to 4 GiB, out of
    # reach of the 32-bit code: the head halts (no triple fault, which
    # -no-reboot would turn into QEMU's exit) instead of running off.
    result = boot_32bit(tmp_path, f"loader-place={HIGH_LOAD:#x},0x80000000 nokaslr", initrd=None,
                        memory=HIGH_LOAD_MEMORY, timeout=25, stop_on=None)
    assert f"loader: entering the kernel image at {HIGH_LOAD:#x}" in result.serial, result.describe()
    assert testkernel_report.BEGIN not in result.serial
    assert result.timed_out, result.describe()


def test_64bit_entry_hands_over_what_the_loader_built(tmp_path):
    result = boot_64bit(tmp_path, ODD_COMMAND_LINE)
    fields = report_of(result)
    check_kernel_ran(fields)
    assert command_line(fields) == ODD_COMMAND_LINE.encode()
    assert fields["initrd_sha256"] == hashlib.sha256(INITRD).hexdigest()
    assert fields["efi_loader_signature"] == "EL64"
    assert kernel_e820(fields) == loader_e820(result.serial) != []
    assert number(fields, "boot_params") == loader_value(result.serial, "loader-boot-params")
    check_rsdp(fields)
    assert number(fields, "acpi_rsdp_addr") == loader_value(result.serial, "loader-acpi20")
    # nokaslr: the output is the loader's 2 MiB-aligned address (at least 16 MiB).
    assert number(fields, "phys_base") == max(loader_value(result.serial, "loader-image"), 16 * MIB)
    assert number(fields, "delta64") == 0


def test_64bit_entry_sanitises_a_page_with_the_sentinel_set(tmp_path):
    result = boot_64bit(tmp_path, "nokaslr", sentinel=True)
    fields = report_of(result)
    check_kernel_ran(fields)
    # The loader filled edid_info and a bogus acpi_rsdp_addr: both cleared,
    # while what a page must keep (command line, initrd, e820) arrived.
    assert fields["edid_info"] == "00" * 128
    assert number(fields, "acpi_rsdp_addr") == loader_value(result.serial, "loader-acpi20")
    assert command_line(fields) == b"nokaslr"
    assert fields["initrd_sha256"] == hashlib.sha256(INITRD).hexdigest()
    assert kernel_e820(fields) == loader_e820(result.serial)


@pytest.mark.parametrize("cmdline", ["earlyprintk=serial,ttyS0,115200", "nokaslr earlyprintk=serial,ttyS0,115200"])
def test_64bit_entry_cuts_a_looping_setup_data_chain_with_a_message(tmp_path, cmdline):
    # Two nodes naming each other: the image says so, cuts the loop after
    # the second node and boots; the kernel sees a chain of two.
    result = boot_64bit(tmp_path, cmdline, setup_loop=True)
    fields = report_of(result)
    check_kernel_ran(fields)
    assert "setup_data chain cut: it loops or holds too many nodes" in result.serial, result.describe()
    first = loader_value(result.serial, "loader-setup-loop")
    assert number(fields, "setup_data_count") == 2
    nodes = [[int(v, 16) for v in fields[f"setup_data.{i}"].split(",")[:3]] for i in range(2)]
    assert nodes == [[first, 0x7e, 8], [first + 0x100, 0x7e, 8]]


@pytest.mark.parametrize("initrd", [INITRD, None], ids=["with-initrd", "without-initrd"])
def test_handover_loader_that_copies_the_first_sector(tmp_path, initrd):
    """The page holds the image's own bytes up to the end of its setup
    header: its 0xff on the sentinel and, in ext_ramdisk_size, the PE
    header's NumberOfRvaAndSizes (6, a 24 GiB initrd). The handover entry
    sanitises the page before it reads any of it."""
    line = "earlyprintk=serial x=1"
    result = boot_64bit(tmp_path, line, initrd=initrd, handover=True)
    assert loader_value(result.serial, "loader-sentinel") == 0xff
    assert loader_value(result.serial, "loader-ext-ramdisk-size") == 6
    fields = report_of(result)
    check_kernel_ran(fields)
    assert command_line(fields) == line.encode()
    assert fields["efi_loader_signature"] == "EL64"
    assert "Ignoring the initrd" not in result.serial
    if initrd is None:
        assert number(fields, "ramdisk_size") == 0
        assert fields["initrd_sha256"] == "(none)"
    else:
        assert number(fields, "ramdisk_size") == len(initrd)
        assert fields["initrd_sha256"] == hashlib.sha256(initrd).hexdigest()


def needed_size() -> int:
    info = (bench.BUILD_DIR / "kernel-image" / "payload" / "payload.json").read_text()
    return int(re.search(r'"needed": (\d+)', info).group(1))


def test_32bit_entry_places_the_kernel_at_random_outside_a_memmap_reservation(tmp_path):
    # Part of RAM reserved; ten boots vary both bases and none lands in it.
    reserved_start, reserved_size = 64 * MIB, 256 * MIB
    append = f"earlyprintk=serial,ttyS0,115200 memmap={reserved_size // MIB}M${reserved_start // MIB}M"
    placements = []
    for n in range(10):
        fields = report_of(boot_32bit(tmp_path / f"boot{n}", append, initrd=None))
        check_kernel_ran(fields)
        placements.append((number(fields, "phys_base"), number(fields, "delta64")))
    assert len({phys for phys, _ in placements}) >= 2, placements
    assert len({delta for _, delta in placements}) >= 2, placements
    for phys, delta in placements:
        assert phys + needed_size() <= reserved_start or phys >= reserved_start + reserved_size, hex(phys)
        assert 16 * MIB + delta + needed_size() <= 1 << 30


def test_32bit_entry_places_the_kernel_above_4gib_and_maps_it_on_demand(tmp_path):
    # All RAM from 1 MiB to 4 GiB reserved (a region at 0 would lower the
    # memory limit instead): the only room lies above the startup
    # head's 4 GiB identity map, so the decoder's writes are mapped as they
    # fault.
    line = "earlyprintk=serial,ttyS0,115200 memmap=4095M$1M"
    fields = report_of(boot_32bit(tmp_path, line, memory=8192, timeout=180))
    check_kernel_ran(fields)
    assert number(fields, "phys_base") >= 1 << 32

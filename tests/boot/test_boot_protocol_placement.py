"""The kernel image entered through the boot protocol by our own loaders
(tests/loaders; see test_boot_protocol_entry.py): the paging depth the startup
head switches to in borrowed low memory, and the decompressor's random choice
of the kernel's physical and virtual addresses with its messages."""

from concurrent.futures import ThreadPoolExecutor

import pytest

from kernel_boot import MIB, boot_32bit, boot_64bit, check_kernel_ran, number, report_of

CONSOLE = "earlyprintk=serial,ttyS0,115200"
KERNEL_MAPPING_START = 0xFFFFFFFF81000000
KERNEL_MAPPING_END = 0xFFFFFFFFC0000000


@pytest.mark.parametrize("entry, cpu, words, la57", [
    ("32-bit", "max", "", 1),
    ("32-bit", "max", "no5lvl", 0),
    ("32-bit", "qemu64", "", 0),
    ("64-bit", "max", "", 1),
    ("64-bit", "max", "no5lvl", 0),
], ids=["32bit-max", "32bit-max-no5lvl", "32bit-qemu64", "64bit-max", "64bit-max-no5lvl"])
def test_paging_depth_at_kernel_entry(tmp_path, entry, cpu, words, la57):
    line = f"{CONSOLE} {words}".strip()
    result = boot_32bit(tmp_path, line, cpu=cpu) if entry == "32-bit" else boot_64bit(tmp_path, line, cpu=cpu)
    fields = report_of(result)
    assert number(fields, "la57") == la57
    check_kernel_ran(fields)  # its relocations agree in either depth


def test_placement_is_random(tmp_path):
    def one(n):
        return report_of(boot_32bit(tmp_path / f"boot{n}", CONSOLE, initrd=None))

    with ThreadPoolExecutor(max_workers=2) as pool:
        reports = list(pool.map(one, range(6)))
    physical = {number(f, "phys_base") for f in reports}
    virtual = {number(f, "va_base") for f in reports}
    for fields in reports:
        check_kernel_ran(fields)
        assert number(fields, "loadflags") & 0x02
        assert KERNEL_MAPPING_START <= number(fields, "va_base") < KERNEL_MAPPING_END
    assert len(physical) >= 2 and len(virtual) >= 2, (physical, virtual)


def test_no_room_keeps_the_kernel_where_it_is(tmp_path):
    # 512 MiB of RAM: reserving everything from 16 MiB up leaves no slot.
    result = boot_32bit(tmp_path, f"{CONSOLE} hugepagesz=1G hugepagesz=1G memmap=496M$16M", initrd=None)
    fields = report_of(result)
    check_kernel_ran(fields)
    assert "Repeatedly set hugeTLB page size of 1G!" in result.serial
    assert "Invalid physical address chosen!" in result.serial
    assert "Physical KASLR disabled: no suitable memory region!" in result.serial
    assert number(fields, "phys_base") == 16 * MIB


def test_nokaslr_says_so(tmp_path):
    result = boot_32bit(tmp_path, f"{CONSOLE} nokaslr", initrd=None)
    fields = report_of(result)
    assert "KASLR disabled: 'nokaslr' on cmdline." in result.serial
    assert number(fields, "phys_base") == 16 * MIB and number(fields, "delta64") == 0

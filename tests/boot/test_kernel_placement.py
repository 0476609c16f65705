"""The kernel image on the firmware path (OVMF's -kernel loader, the PE
entry): the paging depth the kernel is entered in, and the random physical
and virtual placement when the firmware offers no RNG protocol."""

import json
from concurrent.futures import ThreadPoolExecutor

import pytest

import bench
from kernel_boot import boot_kernel, check_firmware_handoff, kernel_report

KERNEL_MAPPING_START = 0xFFFFFFFF81000000  # the link address: virtual offset 16 MiB
KERNEL_MAPPING_END = 0xFFFFFFFFC0000000    # the end of the 1 GiB kernel mapping area
SIZE_2M = 0x200000


@pytest.mark.parametrize("cpu, append, la57", [
    ("max", "console=ttyS0", 1),
    ("max", "console=ttyS0 no5lvl", 0),
    ("qemu64", "console=ttyS0", 0),  # no 5-level paging on this model
], ids=["max", "max-no5lvl", "qemu64"])
def test_paging_depth_at_kernel_entry(tmp_path, cpu, append, la57):
    result = boot_kernel(tmp_path / "boot", kernel=bench.efi_app("kernel-image"), append=append,
                         extra_args=["-cpu", cpu, "-device", "virtio-rng-pci"])
    report = kernel_report(result)
    assert report.value("la57") == la57
    check_firmware_handoff(report)  # the relocations agree in either depth


def boot_ten_times(tmp_path, append):
    """Ten boots of the same image without an RNG device; their reports."""
    image = bench.efi_app("kernel-image")

    def one(n):
        return kernel_report(boot_kernel(tmp_path / f"boot{n}", kernel=image, append=append, extra_args=[]))

    with ThreadPoolExecutor(max_workers=2) as pool:
        return list(pool.map(one, range(10)))


def test_placement_is_random_without_an_rng(tmp_path):
    reports = boot_ten_times(tmp_path, "console=ttyS0")
    physical = [r.value("phys_base") for r in reports]
    virtual = [r.value("va_base") for r in reports]
    for report in reports:
        check_firmware_handoff(report)
    span = json.loads((bench.BUILD_DIR / "kernel-image" / "payload" / "payload.json").read_text())["kernel_image_span"]
    assert all(p % SIZE_2M == 0 for p in physical)
    assert all(v % SIZE_2M == 0 and KERNEL_MAPPING_START <= v and v + span <= KERNEL_MAPPING_END for v in virtual)
    assert len(set(physical)) >= 2, [hex(p) for p in physical]
    assert len(set(virtual)) >= 2, [hex(v) for v in virtual]


def test_nokaslr_places_every_boot_alike(tmp_path):
    reports = boot_ten_times(tmp_path, "console=ttyS0 nokaslr")
    assert len({r.value("phys_base") for r in reports}) == 1
    assert {r.value("va_base") for r in reports} == {KERNEL_MAPPING_START}

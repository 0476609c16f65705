"""PCI option ROMs handed to the kernel: OVMF keeps the stdvga's VGA BIOS
(0x9c00 bytes) in its PCI I/O protocol, and the kernel image copies it into a
setup_data node of type 3, on x64 and on IA32 firmware."""

import hashlib
import struct
from pathlib import Path

import pytest

import bench
import report as testkernel_report
from kernel_boot import kernel_report

# The ROM QEMU gives the stdvga ("-device VGA"), from its data directories.
STDVGA_ROM = Path("/usr/share/seabios/vgabios-stdvga.bin")
STDVGA_VENDOR, STDVGA_DEVICE = 0x1234, 0x1111
STDVGA_BUS, STDVGA_SLOT = 0, 1  # q35: 00:01.0
SETUP_DATA_PCI = 3


def setup_nodes(report):
    """[(type, len, sha256)] of the chain, in order."""
    nodes = []
    for n in range(report.value("setup_data_count")):
        _, type_, length, digest = report.fields[f"setup_data.{n}"].split(",")
        nodes.append((int(type_, 16), int(length, 16), digest))
    return nodes


@pytest.mark.parametrize("firmware", [bench.OVMF_X64, bench.OVMF_IA32], ids=lambda f: f.name)
def test_the_stdvga_rom_reaches_the_kernel(tmp_path, firmware):
    rom = STDVGA_ROM.read_bytes()
    # QEMU loads this very file for the device: same VGA BIOS size.
    assert len(rom) == 0x9C00
    result = bench.boot(tmp_path / "boot", firmware, kernel=bench.efi_app("kernel-image"), append="console=ttyS0",
                        stop_on=testkernel_report.END, timeout=240,
                        extra_args=["-global", f"VGA.romfile={STDVGA_ROM}"])
    report = kernel_report(result)
    location = struct.pack("<HHIQQQQQ", STDVGA_VENDOR, STDVGA_DEVICE, 0, len(rom), 0, STDVGA_BUS, STDVGA_SLOT, 0)
    expected = (SETUP_DATA_PCI, 48 + len(rom), hashlib.sha256(location + rom).hexdigest())
    nodes = setup_nodes(report)
    assert nodes.count(expected) == 1, nodes
    # The ROM nodes come before the e820 extension, when there is one.
    assert all(t == SETUP_DATA_PCI for t, _, _ in nodes[:nodes.index(expected) + 1])

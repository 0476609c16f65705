"""The probe's report of what a loader hands over: the bench loader
(tests/probe/loader.cpp) installs fixed contents, starts the probe, and the
report must show them byte for byte, on x64 and on IA32."""

import hashlib
import struct

import pytest

import bench
from bench import utf16

# The loader's fixed contents, built here the same way.
INITRD = bytes((i * 131 + (i >> 8)) & 0xFF for i in range(65537))
RANDOM_SEED = bytes(range(0xA0, 0xC0))
DEVICETREE = (struct.pack(">10I", 0xD00DFEED, 0x48, 0x38, 0x48, 0x28, 17, 16, 0, 0, 0x10) + bytes(16)
              + struct.pack(">4I", 1, 0, 2, 9))
VARIABLES = {
    "BenchVolatile": bench.Variable(0x6, b"\x01\x02\x03"),
    "BenchPersistent": bench.Variable(0x7, utf16("bench")),
}


@pytest.mark.parametrize("arch,firmware", [("x64", bench.OVMF_X64), ("ia32", bench.OVMF_IA32)])
def test_probe_reports_handed_over_contents(tmp_path, arch, firmware):
    esp = bench.make_fat_image(tmp_path / "esp.img", {"probe.efi": bench.efi_app(f"probe-{arch}")})
    options = "probe.dump-initrd probe.exit=4"
    result = bench.boot(tmp_path / "boot", firmware, disks=[esp], kernel=bench.efi_app(f"probe-loader-{arch}"),
                        append=options)
    assert result.debug_exit == 4, result.describe()
    report = result.report
    assert report.arch == arch
    assert report.load_options == utf16(options)
    assert report.initrd == bench.InitrdInfo(len(INITRD), hashlib.sha256(INITRD).digest(), INITRD)
    assert report.random_seed == RANDOM_SEED
    assert report.devicetree == DEVICETREE
    assert bench.RANDOM_SEED_TABLE_GUID in report.config_tables
    assert bench.DEVICETREE_TABLE_GUID in report.config_tables
    assert report.variables == VARIABLES

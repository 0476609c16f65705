"""The confidential-guest code of the kernel image on an ordinary guest, and
the unaccepted-memory table of the firmware path. QEMU under TCG runs no SEV
or TDX guest, so only the neutral paths can be seen in a boot: no table is
made, the kernel finds cc_blob_address 0, serial output keeps working. The
bench loader (tests/probe/loader.cpp) can install a table first, as an
earlier boot stage would: version 2 stops the boot, version 1 is passed to
the kernel unchanged."""

import hashlib

import bench
import report as testkernel_report

UNACCEPTED_GUID = "d5d1de3c-105c-44f9-9ea9-bcef98120031"


def boot_through_loader(tmp_path, words, stop_on=testkernel_report.END):
    esp = bench.make_fat_image(tmp_path / "esp.img", {"probe.efi": bench.efi_app("kernel-image")})
    return bench.boot(tmp_path / "boot", bench.OVMF_X64, disks=[esp], kernel=bench.efi_app("probe-loader-x64"),
                      append="console=ttyS0 " + words, stop_on=stop_on, timeout=180)


def test_ordinary_guest_gets_no_table_and_no_blob(tmp_path):
    result = bench.boot(tmp_path / "boot", bench.OVMF_X64, kernel=bench.efi_app("kernel-image"),
                        append="console=ttyS0", stop_on=testkernel_report.END, timeout=180)
    values = testkernel_report.parse_report(result.serial)
    assert values is not None, result.describe()
    assert "unaccepted_table" not in values
    guids = [values[k] for k in values if k.startswith("config_table.")]
    assert not any(UNACCEPTED_GUID in g for g in guids)
    assert testkernel_report.number(values["cc_blob_address"]) == 0
    assert "Unsupported" not in result.serial


def test_a_version_2_table_stops_the_boot(tmp_path):
    result = boot_through_loader(tmp_path, "bench.unaccepted-table-v2", stop_on="ERROR: exit_boot() failed!")
    assert "ERROR: Unknown version of unaccepted memory table" in result.serial, result.describe()
    assert "ERROR: exit_boot() failed!" in result.serial
    assert result.stopped and testkernel_report.parse_report(result.serial) is None


def test_a_version_1_table_reaches_the_kernel_unchanged(tmp_path):
    result = boot_through_loader(tmp_path, "bench.unaccepted-table-v1")
    values = testkernel_report.parse_report(result.serial)
    assert values is not None, result.describe()
    bitmap = bytes(0xa5 ^ i for i in range(4))
    fields, digest = values["unaccepted_table"].rsplit(",", 1)
    assert [testkernel_report.number(v) for v in fields.split(",")] == [1, 0x200000, 0x1000000000, 4]
    assert digest == hashlib.sha256(bitmap).hexdigest()

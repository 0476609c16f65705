"""Devicetrees under real firmware: a unified image with the probe as its
kernel image hands the probe its .dtb as the devicetree table, over a table
an earlier loader installed and given back to it afterwards, also after an
add-on's devicetree replaced the embedded one; with SMBIOS strings from QEMU
the .hwids table picks the .dtbauto blob that fits the machine's hardware
IDs; add-on devicetrees are measured into PCR 12 and the last one reaches the
kernel, while malformed ones are refused by name."""

import hashlib
import re
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import bench
import payloads

MKUNIFIED = bench.REPO_DIR / "tools" / "mkunified"
LOADER_AFTER = re.compile(r"^BENCH-LOADER-DEVICETREE-AFTER (\S+)$", re.M)
NO_HWID_MATCH = re.compile(
    r"^\.\./src/boot/pe\.cpp:[0-9]+@pe_locate_sections: HWID matching failed, no DT blob will be selected\.$", re.M)

# What QEMU's SMBIOS tables say about the machine.
MACHINE = dict(manufacturer="ACME", family="Rocket", product="P1", sku="S1", baseboard_manufacturer="BB",
               baseboard_product="BP")
SMBIOS_ARGS = ["-smbios", "type=1,manufacturer=ACME,family=Rocket,product=P1,sku=S1",
               "-smbios", "type=2,manufacturer=BB,product=BP"]


def mkunified(output: Path, *args, stub="vostrel-stub") -> Path:
    subprocess.run([sys.executable, str(MKUNIFIED), "--stub", str(bench.efi_app(stub)),
                    "--output", str(output), *map(str, args)], check=True, capture_output=True)
    return output


def payload(tmp_path: Path, name: str, data: bytes) -> Path:
    path = tmp_path / name
    path.write_bytes(data)
    return path


def boot_image(tmp_path: Path, image: Path, **kwargs) -> bench.BootResult:
    """Boots the image until the probe has reported (it powers off then)."""
    return bench.boot(tmp_path / "boot", bench.OVMF_X64, kernel=image, append="probe.poweroff",
                      stop_on=bench.PROBE_REPORT_END, timeout=150, **kwargs)


def test_embedded_dtb_is_the_devicetree_table_byte_for_byte(tmp_path):
    blob = payloads.fdt("vendor,board")
    image = mkunified(tmp_path / "unified.efi", "--orvix", bench.efi_app("probe-x64"),
                      "--dtb", payload(tmp_path, "board.dtb", blob))
    result = boot_image(tmp_path, image)
    # OVMF has no fixup protocol, so the copy is the blob unchanged.
    assert result.report.devicetree == blob
    assert bench.DEVICETREE_TABLE_GUID in result.report.config_tables


def test_image_blob_wins_over_the_loaders_and_the_loader_gets_its_own_back(tmp_path):
    blob = payloads.fdt("vendor,board")
    image = mkunified(tmp_path / "unified.efi", "--orvix", bench.efi_app("probe-x64"),
                      "--dtb", payload(tmp_path, "board.dtb", blob))
    esp = bench.make_fat_image(tmp_path / "esp.img", {"probe.efi": image})
    result = bench.boot(tmp_path / "boot", bench.OVMF_X64, disks=[esp], kernel=bench.efi_app("probe-loader-x64"),
                        append="probe.return=0", stop_on=LOADER_AFTER, timeout=150)
    assert result.stopped, result.describe()
    assert result.report.devicetree == blob
    # The stub's clean-up put the loader's own table back.
    assert LOADER_AFTER.search(result.serial).group(1) == "own", result.describe()


@pytest.mark.parametrize("entries,expected", [
    # The least specific CHID that only needs manufacturer and family.
    pytest.param([(11, "vendor,b")], "vendor,b", id="type-11"),
    # Every field: the most specific type wins over a type 11 entry listed first.
    pytest.param([(11, "vendor,b"), (3, "vendor,a")], "vendor,a", id="type-3-beats-type-11"),
])
def test_hwids_pick_the_dtbauto_blob_of_this_machine(tmp_path, entries, expected):
    blobs = {name: payloads.fdt(name) for name in ("vendor,a", "vendor,b")}
    table = payloads.hwids([(payloads.chid(t, **MACHINE), compatible) for t, compatible in entries])
    image = mkunified(tmp_path / "unified.efi", "--orvix", bench.efi_app("probe-x64"),
                      "--dtbauto", payload(tmp_path, "a.dtb", blobs["vendor,a"]),
                      "--dtbauto", payload(tmp_path, "b.dtb", blobs["vendor,b"]),
                      "--hwids", payload(tmp_path, "hwids.bin", table))
    result = boot_image(tmp_path, image, extra_args=SMBIOS_ARGS)
    assert result.report.devicetree == blobs[expected]
    assert not NO_HWID_MATCH.search(result.serial)


def test_no_matching_hwid_installs_no_devicetree_and_says_so(tmp_path):
    other = dict(MACHINE, manufacturer="Other")
    table = payloads.hwids([(payloads.chid(t, **other), "vendor,a") for t in (3, 11)])
    image = mkunified(tmp_path / "unified.efi", "--orvix", bench.efi_app("probe-x64"),
                      "--dtbauto", payload(tmp_path, "a.dtb", payloads.fdt("vendor,a")),
                      "--hwids", payload(tmp_path, "hwids.bin", table))
    result = boot_image(tmp_path, image, extra_args=SMBIOS_ARGS)
    assert NO_HWID_MATCH.search(result.serial), result.describe()
    assert result.report.devicetree is None
    assert bench.DEVICETREE_TABLE_GUID not in result.report.config_tables


TAG_DTB_ADDON = struct.pack("<I", 0x6c46f751)


def test_addon_devicetrees_are_measured_into_pcr_12_and_the_last_wins(tmp_path):
    embedded, first, second = (payloads.fdt(c) for c in ("vendor,embedded", "vendor,addon-1", "vendor,addon-2"))
    image = mkunified(tmp_path / "unified.efi", "--orvix", bench.efi_app("probe-x64"), "--cmdline", "probe.poweroff",
                      "--dtb", payload(tmp_path, "embedded.dtb", embedded))
    files = {r"\EFI\BOOT\BOOTX64.EFI": image}
    for name, blob in (("a", first), ("b", second)):
        files[rf"\loader\addons\{name}.addon.efi"] = mkunified(
            tmp_path / f"{name}.addon.efi", "--addon", "--dtb", payload(tmp_path, f"{name}.dtb", blob),
            stub="vostrel-addon")
    esp = bench.make_fat_image(tmp_path / "esp.img", files)
    disk = bench.make_gpt_disk(tmp_path / "disk.img", [bench.Partition(image=esp)])
    result = bench.boot(tmp_path / "boot", bench.OVMF_X64, disks=[disk.path], tpm=True,
                        stop_on=bench.PROBE_REPORT_END, timeout=180)
    report = result.report
    # Embedded, then a, then b: each install replaces the table.
    assert report.devicetree == second
    tpm = report.tpm
    assert tpm is not None, result.describe()
    events = [e for e in tpm.events[1:] if e.pcr == 12 and e.data.startswith(TAG_DTB_ADDON)]
    # The blobs as the add-ons carry them, described by the file names.
    assert [e.digests[bench.TPM_ALG_SHA256] for e in events] == [hashlib.sha256(first).digest(),
                                                                  hashlib.sha256(second).digest()]
    for name, event in zip(("a.addon.efi", "b.addon.efi"), events):
        assert bench.utf16(name, nul=False) in event.data, (name, event.data)
    assert tpm.pcrs[12] == bench.replay_pcr(tpm.events, 12)
    assert "StubPcrKernelParameters" in report.variables


def addon_refused(name: str) -> re.Pattern:
    return re.compile(r"^\.\./src/boot/stub\.cpp:[0-9]+@install_addon_devicetrees: Devicetree of addon '"
                      + re.escape(name) + r"' is malformed, ignoring\.$", re.M)


def test_malformed_addon_devicetrees_are_refused_and_the_boot_goes_on(tmp_path):
    # 64 bytes that claim 1 MiB, and a whole blob without its magic.
    truncated = struct.pack(">II", 0xd00dfeed, 1 << 20) + bytes(56)
    magicless = bytes(4) + payloads.fdt("vendor,no-magic")[4:]
    good = payloads.fdt("vendor,addon-good")
    image = mkunified(tmp_path / "unified.efi", "--orvix", bench.efi_app("probe-x64"), "--cmdline", "probe.poweroff")
    files = {r"\EFI\BOOT\BOOTX64.EFI": image}
    for name, blob in (("a", truncated), ("b", magicless), ("c", good)):
        files[rf"\loader\addons\{name}.addon.efi"] = mkunified(
            tmp_path / f"{name}.addon.efi", "--addon", "--dtb", payload(tmp_path, f"{name}.dtb", blob),
            stub="vostrel-addon")
    esp = bench.make_fat_image(tmp_path / "esp.img", files)
    disk = bench.make_gpt_disk(tmp_path / "disk.img", [bench.Partition(image=esp)])
    result = bench.boot(tmp_path / "boot", bench.OVMF_X64, disks=[disk.path], stop_on=bench.PROBE_REPORT_END,
                        timeout=150)
    assert bench.PROBE_REPORT_END in result.serial, result.describe()
    for name in ("a.addon.efi", "b.addon.efi"):
        assert addon_refused(name).search(result.serial), result.describe()
    assert not addon_refused("c.addon.efi").search(result.serial)
    # The refused blobs never became the table; the next add-on did.
    assert result.report.devicetree == good


def test_after_an_embedded_and_an_addon_devicetree_the_loader_gets_its_own_back(tmp_path):
    embedded, extra = payloads.fdt("vendor,embedded"), payloads.fdt("vendor,addon")
    image = mkunified(tmp_path / "unified.efi", "--orvix", bench.efi_app("probe-x64"),
                      "--dtb", payload(tmp_path, "embedded.dtb", embedded))
    addon = mkunified(tmp_path / "x.addon.efi", "--addon", "--dtb", payload(tmp_path, "x.dtb", extra),
                      stub="vostrel-addon")
    esp = bench.make_fat_image(tmp_path / "esp.img", {"probe.efi": image, r"\loader\addons\x.addon.efi": addon})
    result = bench.boot(tmp_path / "boot", bench.OVMF_X64, disks=[esp], kernel=bench.efi_app("probe-loader-x64"),
                        append="probe.return=0", stop_on=LOADER_AFTER, timeout=150)
    assert result.stopped, result.describe()
    assert result.report.devicetree == extra
    # Neither this image's embedded copy nor its add-on's: the loader's own.
    assert LOADER_AFTER.search(result.serial).group(1) == "own", result.describe()

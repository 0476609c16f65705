"""Add-on images under real firmware: a unified image with the probe as its
kernel image, booted from the ESP of a GPT disk that holds global add-ons in
\\loader\\addons (with decoys and add-ons that must be refused) and one in the
image's side directory. The probe reports the command line and the initrd it
was handed and, with swtpm, the event log and PCR 12."""

import hashlib
import shutil
from pathlib import Path

import pytest

import bench
from bench import mkunified

IMAGE_PATH = r"\EFI\BOOT\BOOTX64.EFI"
SIDE_DIR = IMAGE_PATH + ".extra.d"
ADDONS = r"\loader\addons"
EMBEDDED_CMDLINE = "console=ttyS0 probe.dump-initrd"
UNAME = "6.1.0-13"
INITRD = b"embedded initrd"
UCODE = b"embedded microcode!"


def pad4(data: bytes) -> bytes:
    return data + bytes(-len(data) % 4)


def payload(tmp_path: Path, name: str, data: bytes) -> Path:
    path = tmp_path / name
    path.write_bytes(data)
    return path


def addon(tmp_path: Path, name: str, *args) -> Path:
    return mkunified(tmp_path / name, "--addon", *args, stub="vostrel-addon")


def unified_image(tmp_path: Path, *extra) -> Path:
    return mkunified(tmp_path / "unified.efi", "--orvix", bench.efi_app("probe-x64"), "--cmdline", EMBEDDED_CMDLINE,
                     "--initrd", payload(tmp_path, "initrd", INITRD), "--ucode", payload(tmp_path, "ucode", UCODE),
                     "--uname", UNAME, *extra)


def boot_disk(tmp_path: Path, files: dict, firmware=bench.OVMF_X64, **kwargs) -> bench.BootResult:
    esp = bench.make_fat_image(tmp_path / "esp.img", files)
    disk = bench.make_gpt_disk(tmp_path / "disk.img", [bench.Partition(image=esp)])
    return bench.boot(tmp_path / "boot", firmware, disks=[disk.path], stop_on=bench.PROBE_REPORT_END, timeout=180,
                      **kwargs)


INITRD_ADDONS = {"i1.addon.efi": b"first initrd add-on", "i2.addon.efi": b"second initrd add-on."}
UCODE_ADDONS = {"m1.addon.efi": b"first microcode", "m2.addon.efi": b"second microcode add-on"}


@pytest.fixture(scope="module")
def addon_boot(tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("addons")
    image = unified_image(tmp_path)
    files = {
        IMAGE_PATH: image,
        f"{ADDONS}\\b.addon.efi": addon(tmp_path, "b.efi", "--cmdline", "b", "--uname", "6.1.0"),
        f"{ADDONS}\\A.ADDON.EFI": addon(tmp_path, "a.efi", "--cmdline", "a"),
        f"{SIDE_DIR}\\x.addon.efi": addon(tmp_path, "x.efi", "--cmdline", "x"),
        # Decoys: hidden, a backup copy, a directory.
        f"{ADDONS}\\.h.addon.efi": addon(tmp_path, "h.efi", "--cmdline", "hidden"),
        f"{ADDONS}\\y.addon.efi.bak": addon(tmp_path, "y.efi", "--cmdline", "backup"),
        f"{ADDONS}\\d.addon.efi": None,
        # Refused: a whole unified image, the bare add-on stub (.sbat but no
        # payload), a kernel release that does not fit.
        f"{ADDONS}\\u.addon.efi": mkunified(tmp_path / "other.efi", "--orvix", bench.efi_app("probe-x64"),
                                            "--cmdline", "from-a-unified-image"),
        f"{ADDONS}\\s.addon.efi": bench.efi_app("vostrel-addon"),
        f"{ADDONS}\\v.addon.efi": addon(tmp_path, "v.efi", "--cmdline", "mismatch", "--uname", "9.9"),
    }
    for name, data in INITRD_ADDONS.items():
        files[f"{ADDONS}\\{name}"] = addon(tmp_path, name, "--initrd", payload(tmp_path, name + ".bin", data))
    for name, data in UCODE_ADDONS.items():
        files[f"{ADDONS}\\{name}"] = addon(tmp_path, name, "--ucode", payload(tmp_path, name + ".bin", data))
    result = boot_disk(tmp_path, files, tpm=True)
    assert result.stopped, result.describe()
    return result


def test_command_line_gets_the_fragments_global_first_each_sorted(addon_boot):
    assert addon_boot.report.load_options_text == EMBEDDED_CMDLINE + " a b x"


def test_initrd_holds_microcode_add_ons_first_and_initrd_add_ons_last(addon_boot):
    report = addon_boot.report
    assert report.initrd is not None and report.initrd.data is not None, addon_boot.describe()
    expected = b"".join(pad4(d) for d in [UCODE_ADDONS["m2.addon.efi"], UCODE_ADDONS["m1.addon.efi"], UCODE, INITRD,
                                          INITRD_ADDONS["i1.addon.efi"], INITRD_ADDONS["i2.addon.efi"]])
    assert report.initrd.data == expected


def test_refused_add_ons_are_reported(addon_boot):
    serial = addon_boot.serial
    assert "u.addon.efi is a UKI, not an addon, ignoring." in serial
    assert ("Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in s.addon.efi, "
            "ignoring: Not found") in serial
    assert ".uname mismatch between v.addon.efi and UKI, ignoring" in serial
    for word in ("hidden", "backup", "mismatch", "from-a-unified-image"):
        assert word not in addon_boot.report.load_options_text


def test_pcr_12_replays_the_add_on_events(addon_boot):
    tpm = addon_boot.report.tpm
    assert tpm is not None, addon_boot.describe()
    events = [e for e in tpm.events[1:] if e.pcr == 12]
    # The add-on command line, then the microcode add-ons last to first and
    # the initrd add-ons first to last, each tagged with its file name.
    measured = [bench.utf16("a b x"), UCODE_ADDONS["m2.addon.efi"], UCODE_ADDONS["m1.addon.efi"],
                INITRD_ADDONS["i1.addon.efi"], INITRD_ADDONS["i2.addon.efi"]]
    assert [e.digests[bench.TPM_ALG_SHA256] for e in events] == [hashlib.sha256(d).digest() for d in measured]
    for name, event in zip(["m2.addon.efi", "m1.addon.efi", "i1.addon.efi", "i2.addon.efi"], events[1:]):
        assert bench.utf16(name, nul=False) in event.data, (name, event.data)
    assert tpm.pcrs[12] == bench.replay_pcr(tpm.events, 12)
    assert "StubPcrKernelParameters" in addon_boot.report.variables


def test_secure_boot_uses_a_signed_add_on_and_refuses_an_unsigned_one(tmp_path):
    image = bench.sign_image(unified_image(tmp_path), tmp_path / "signed.efi")
    signed = bench.sign_image(addon(tmp_path, "n.efi", "--cmdline", "signed"), tmp_path / "signed-addon.efi")
    files = {
        IMAGE_PATH: image,
        f"{ADDONS}\\m.addon.efi": signed,
        f"{ADDONS}\\n.addon.efi": addon(tmp_path, "u.efi", "--cmdline", "unsigned"),
    }
    result = boot_disk(tmp_path, files, firmware=bench.OVMF_SECURE_BOOT)
    assert result.stopped, result.describe()
    assert result.report.load_options_text == EMBEDDED_CMDLINE + " signed"
    assert "Failed to read 'n.addon.efi' from '\\loader\\addons\\n.addon.efi', ignoring: " in result.serial

"""What the stub tells the OS, under real firmware: a unified image with the
probe as its kernel image, booted from the ESP of a GPT disk that carries a
side directory (credentials, a system extension, a configuration extension)
and global credentials. The probe reports the initrd it was handed, the
variables under the boot-loader-interface GUID, and, with swtpm, the TCG2
event log and PCRs 9-13; the tests recompute PCRs 11, 12 and 13 from the
image's sections and the archive bytes and compare them with the TPM."""

import hashlib
import re
import struct
from pathlib import Path

import pytest

import bench
from bench import mkunified

ESP_GUID = "3f5c2a91-7d4e-4b86-a1c0-9e8d7b6a5f43"
IMAGE_PATH = r"\EFI\BOOT\BOOTX64.EFI"
SIDE_DIR = IMAGE_PATH + ".extra.d"
EMBEDDED_CMDLINE = "console=ttyS0 probe.dump-initrd"
OSREL = b"ID=vostrel\nVERSION_ID=1\nPRETTY_NAME=\"Vostrel test\"\n"
INITRD = bytes((i * 29 + 7) & 0xFF for i in range(3001))  # 3 bytes of padding follow it

SIDE_FILES = {
    "db.cred": b"password=hunter2\n",
    "Api.cred": b"token",                 # sorts before db.cred: upper case first
    "usr.raw": bytes(range(256)) * 3,
    "etc.confext.raw": b"confext image bytes",
    "notes.txt": b"not packed",
}
GLOBAL_CREDENTIALS = {"site.cred": b"global secret"}

UNIFIED_SECTIONS = [".orvix", ".osrel", ".cmdline", ".initrd", ".ucode", ".splash", ".dtb", ".uname", ".sbat",
                    ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids"]

TRAILER = (b"070701" + b"00000000" * 4 + b"00000001" + b"00000000" * 6 + b"0000000B" + b"00000000"
           + b"TRAILER!!!" + bytes(4))
assert len(TRAILER) == 124

PCR_VARIABLES = {"StubPcrKernelImage": "11", "StubPcrKernelParameters": "12", "StubPcrInitRDSysExts": "13",
                 "StubPcrInitRDConfExts": "12"}


def pad4(data: bytes) -> bytes:
    return data + bytes(-len(data) % 4)


# ------------------------------------------------------------ newc archives

def newc_entry(ino: int, mode: int, name: str, data: bytes = b"") -> bytes:
    """One entry; it starts at an offset that is a multiple of 4, so padding
    counted from the archive start equals padding counted from the entry."""
    fields = (ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0)
    entry = b"070701" + b"".join(b"%08x" % v for v in fields) + name.encode() + b"\0"
    return pad4(pad4(entry) + data)


def newc_archive(directory: str, dir_mode: int, file_mode: int, files: dict) -> bytes:
    entries, ino = [], 1
    parts = directory.split("/")
    for i in range(1, len(parts)):
        entries.append(newc_entry(ino, 0o40555, "/".join(parts[:i])))
        ino += 1
    entries.append(newc_entry(ino, 0o40000 | dir_mode, directory))
    ino += 1
    for name in sorted(files, key=lambda n: n.encode("utf-16-be")):
        entries.append(newc_entry(ino, 0o100000 | file_mode, f"{directory}/{name}", files[name]))
        ino += 1
    return b"".join(entries) + TRAILER


EXPECTED_ARCHIVES = {
    "credentials": newc_archive(".extra/credentials", 0o500, 0o400,
                                {k: v for k, v in SIDE_FILES.items() if k.endswith(".cred")}),
    "global_credentials": newc_archive(".extra/global_credentials", 0o500, 0o400, GLOBAL_CREDENTIALS),
    "sysext": newc_archive(".extra/sysext", 0o555, 0o444, {"usr.raw": SIDE_FILES["usr.raw"]}),
    "confext": newc_archive(".extra/confext", 0o555, 0o444, {"etc.confext.raw": SIDE_FILES["etc.confext.raw"]}),
    "os-release": newc_entry(1, 0o40555, ".extra") + newc_entry(2, 0o100444, ".extra/os-release", OSREL) + TRAILER,
}


def split_archives(data: bytes) -> list:
    """The newc archives that follow each other in `data`, each up to and
    including its trailer."""
    archives, start, offset = [], 0, 0
    while offset < len(data):
        assert data[offset:offset + 6] == b"070701", f"no cpio header at {offset}"
        namesize = int(data[offset + 94:offset + 102], 16)
        filesize = int(data[offset + 54:offset + 62], 16)
        name = data[offset + 110:offset + 110 + namesize - 1]
        offset = len(pad4(data[:offset + 110 + namesize]))
        offset = len(pad4(data[:offset + filesize]))
        if name == b"TRAILER!!!":
            archives.append(data[start:offset])
            start = offset
    assert start == len(data), "bytes after the last archive"
    return archives


# ---------------------------------------------------------------- the image

def unified_image(tmp_path: Path) -> Path:
    (tmp_path / "osrel").write_bytes(OSREL)
    (tmp_path / "initrd").write_bytes(INITRD)
    return mkunified(tmp_path / "unified.efi", "--orvix", bench.efi_app("probe-x64"), "--osrel", tmp_path / "osrel",
                     "--cmdline", EMBEDDED_CMDLINE, "--initrd", tmp_path / "initrd")


def loaded_sections(image: bytes) -> dict:
    """Name -> contents as the firmware loads them (VirtualSize bytes, zero
    filled past the raw data), for the first header of each name."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    count = struct.unpack_from("<H", image, pe + 6)[0]
    table = pe + 24 + struct.unpack_from("<H", image, pe + 20)[0]
    sections = {}
    for i in range(count):
        raw_name, vsize, _, raw_size, raw = struct.unpack_from("<8sIIII", image, table + 40 * i)
        name = raw_name.rstrip(b"\0").decode()
        data = image[raw:raw + min(raw_size, vsize)]
        sections.setdefault(name, data + bytes(vsize - len(data)))
    return sections


def esp_disk(tmp_path: Path, image: Path, side_files=SIDE_FILES) -> bench.GptDisk:
    files = {IMAGE_PATH: image}
    files.update({f"{SIDE_DIR}\\{name}": data for name, data in side_files.items()})
    files.update({f"\\loader\\credentials\\{name}": data for name, data in GLOBAL_CREDENTIALS.items()})
    esp = bench.make_fat_image(tmp_path / "esp.img", files)
    return bench.make_gpt_disk(tmp_path / "disk.img", [bench.Partition(image=esp, guid=ESP_GUID)])


def boot_disk(tmp_path: Path, disk: bench.GptDisk, **kwargs) -> bench.BootResult:
    return bench.boot(tmp_path / "boot", bench.OVMF_X64, disks=[disk.path], stop_on=bench.PROBE_REPORT_END,
                      timeout=180, **kwargs)


def text(variable: bench.Variable) -> str:
    assert variable.data.endswith(b"\0\0") and len(variable.data) % 2 == 0, variable.data
    return variable.data[:-2].decode("utf-16-le")


def chain(data_list) -> bytes:
    value = bytes(32)
    for data in data_list:
        value = hashlib.sha256(value + hashlib.sha256(data).digest()).digest()
    return value


def handed_over_archives(report: bench.ProbeReport) -> list:
    """The archives in the initrd after the embedded .initrd section."""
    assert report.initrd is not None and report.initrd.data is not None
    data = report.initrd.data
    assert data[:len(INITRD)] == INITRD
    return split_archives(data[len(pad4(INITRD)):])


@pytest.fixture(scope="module")
def tpm_boot(tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("tpm")
    image = unified_image(tmp_path)
    result = boot_disk(tmp_path, esp_disk(tmp_path, image), tpm=True)
    assert result.stopped, result.describe()
    return image.read_bytes(), result


# -------------------------------------------------------------------- tests

def test_archives_in_the_initrd(tpm_boot):
    _, result = tpm_boot
    report = result.report
    assert report.load_options_text == EMBEDDED_CMDLINE
    # Slots in order: credentials, global credentials, system extension,
    # configuration extension, then the .osrel archive.
    assert handed_over_archives(report) == [EXPECTED_ARCHIVES[k] for k in
                                           ("credentials", "global_credentials", "sysext", "confext",
                                            "os-release")]


def test_pcrs_11_12_13_recomputed_from_the_image_and_the_archives(tpm_boot):
    image, result = tpm_boot
    tpm = result.report.tpm
    assert tpm is not None, result.describe()
    events = tpm.events

    # PCR 11: each present section but .pcrsig, name with its NUL then its
    # VirtualSize bytes, in the stub's list order.
    sections = loaded_sections(image)
    expected_11 = []
    for name in UNIFIED_SECTIONS:
        if name in sections and name != ".pcrsig" and sections[name]:
            expected_11 += [(name, name.encode() + b"\0"), (name, sections[name])]
    assert [n for n, _ in expected_11][:8] == [".orvix"] * 2 + [".osrel"] * 2 + [".cmdline"] * 2 + [".initrd"] * 2
    logged_11 = [e for e in events[1:] if e.pcr == 11]
    assert [e.data for e in logged_11] == [bench.utf16(n) for n, _ in expected_11]
    assert all(e.type == 13 for e in logged_11)  # EV_IPL
    assert [e.digests[bench.TPM_ALG_SHA256] for e in logged_11] == \
        [hashlib.sha256(d).digest() for _, d in expected_11]
    assert tpm.pcrs[11] == chain(d for _, d in expected_11) == bench.replay_pcr(events, 11)

    # PCR 12 and 13: the archives cut out of the initrd the probe received.
    credentials, global_credentials, sysext, confext, _ = handed_over_archives(result.report)
    logged_12 = [e for e in events[1:] if e.pcr == 12]
    assert [e.data for e in logged_12] == [bench.utf16("Credentials initrd"), bench.utf16("Global credentials initrd"),
                                           bench.utf16("Configuration extension initrd")]
    assert tpm.pcrs[12] == chain([credentials, global_credentials, confext]) == bench.replay_pcr(events, 12)
    logged_13 = [e for e in events[1:] if e.pcr == 13]
    assert [e.data for e in logged_13] == [bench.utf16("System extension initrd")]
    assert tpm.pcrs[13] == chain([sysext]) == bench.replay_pcr(events, 13)


def test_pcr_variables_with_a_tpm(tpm_boot):
    _, result = tpm_boot
    variables = result.report.variables
    for name, value in PCR_VARIABLES.items():
        assert name in variables, (name, sorted(variables))
        assert variables[name].attributes == 6
        assert text(variables[name]) == value


def test_boot_loader_interface_variables(tpm_boot):
    _, result = tpm_boot
    report = result.report
    variables = report.variables

    for name in ("LoaderDevicePartUUID", "LoaderImageIdentifier", "LoaderFirmwareInfo", "LoaderFirmwareType",
                 "StubInfo", "StubFeatures", "StubProfile", "StubDevicePartUUID", "StubImageIdentifier"):
        assert name in variables, (name, sorted(variables))
        assert variables[name].attributes == 6, name
    assert text(variables["LoaderDevicePartUUID"]) == ESP_GUID.upper()
    assert text(variables["StubDevicePartUUID"]) == ESP_GUID.upper()
    assert text(variables["LoaderImageIdentifier"]).upper() == IMAGE_PATH
    assert text(variables["StubImageIdentifier"]) == text(variables["LoaderImageIdentifier"])
    assert variables["StubFeatures"].data == struct.pack("<Q", 0x7FF)
    assert text(variables["StubProfile"]) == "0"
    assert re.fullmatch(r"vostrel-stub \S+", text(variables["StubInfo"]))

    revision = int(report.get("firmware.revision"), 16)
    uefi = int(report.get("uefi.revision"), 16)
    vendor = report.get("firmware.vendor")
    assert text(variables["LoaderFirmwareInfo"]) == f"{vendor} {revision >> 16}.{revision & 0xFFFF:02d}"
    assert text(variables["LoaderFirmwareType"]) == f"UEFI {uefi >> 16}.{uefi & 0xFFFF:02d}"


def test_without_a_tpm_no_pcr_variables_and_the_boot_goes_on(tmp_path):
    image = unified_image(tmp_path)
    result = boot_disk(tmp_path, esp_disk(tmp_path, image))
    assert result.stopped, result.describe()
    report = result.report
    assert report.tpm is None
    for name in PCR_VARIABLES:
        assert name not in report.variables, name
    # The archives are built and handed over all the same.
    assert len(handed_over_archives(report)) == 5
    assert text(report.variables["LoaderDevicePartUUID"]) == ESP_GUID.upper()


def test_values_set_beforehand_are_kept(tmp_path):
    """The UEFI shell sets the four Loader* variables (volatile, as a boot
    loader would), then starts the unified image; the stub keeps them and
    still writes its own Stub* ones."""
    image = unified_image(tmp_path)
    guid = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"
    preset = {"LoaderDevicePartUUID": "PRESET-UUID", "LoaderImageIdentifier": r"\preset.efi",
              "LoaderFirmwareInfo": "Preset firmware", "LoaderFirmwareType": "Preset type"}
    commands = [f'setvar {name} -guid {guid} -bs -rt =L"{value}"' for name, value in preset.items()]
    commands.append(r"EFI\Vostrel\uki.efi")
    esp = bench.make_fat_image(tmp_path / "esp.img", {r"\EFI\Vostrel\uki.efi": image,
                                                      "startup.nsh": bench.startup_nsh(*commands)})
    disk = bench.make_gpt_disk(tmp_path / "disk.img", [bench.Partition(image=esp, guid=ESP_GUID)])
    result = boot_disk(tmp_path, disk)
    assert result.stopped, result.describe()
    variables = result.report.variables
    for name, value in preset.items():
        assert name in variables, (name, sorted(variables))
        assert variables[name].data.decode("utf-16-le").rstrip("\0") == value, name
    assert text(variables["StubDevicePartUUID"]) == ESP_GUID.upper()
    assert text(variables["StubImageIdentifier"]).upper() == r"\EFI\VOSTREL\UKI.EFI"
    assert text(variables["StubProfile"]) == "0"

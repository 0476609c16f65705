"""The bench's other start paths (UEFI shell, GRUB, SeaBIOS), the TPM, the
timeout, and the host-side pieces that every boot test relies on."""

import hashlib
import struct
import subprocess

import bench
from bench import utf16


def test_shell_startup_passes_command_line_and_reports_status(tmp_path, probe_x64):
    # No \EFI\BOOT\BOOTX64.EFI: the firmware falls through to its shell,
    # which runs startup.nsh from the volume root.
    esp = bench.make_fat_image(tmp_path / "esp.img", {
        "probe.efi": probe_x64,
        "startup.nsh": bench.startup_nsh(r"\probe.efi one  two probe.return=3", r"\probe.efi probe.error=14"),
    })
    result = bench.boot(tmp_path / "boot", bench.OVMF_X64, disks=[esp])
    assert result.powered_off, result.describe()
    first, second = result.reports
    # The shell hands over the whole command line, program path included.
    assert first.load_options == utf16(r"\probe.efi one  two probe.return=3")
    assert first.exit == "return 0x3"
    assert second.exit == "return 0x800000000000000e"
    # The shell's %lasterror% drops the error bit.
    assert bench.shell_statuses(result.serial) == [3, 14]


def test_grub_chainloader_passes_arguments(tmp_path, probe_x64):
    grub = bench.grub_efi_image(tmp_path / "grubx64.efi",
                                "chainloader /EFI/probe/probe.efi alpha  beta=1 probe.return=7\nboot\n"
                                "echo BENCH-GRUB-RETURNED\n")
    esp = bench.make_fat_image(tmp_path / "esp.img", {r"\EFI\BOOT\BOOTX64.EFI": grub,
                                                      r"\EFI\probe\probe.efi": probe_x64})
    result = bench.boot(tmp_path / "boot", bench.OVMF_X64, disks=[esp], stop_on="BENCH-GRUB-RETURNED")
    assert result.stopped, result.describe()
    report = result.report
    # GRUB drops the file name and joins the words with single spaces.
    assert report.load_options == utf16("alpha beta=1 probe.return=7")
    assert report.exit == "return 0x7"


def test_seabios_boots_grub_disk(tmp_path):
    disk = bench.grub_bios_disk(tmp_path / "bios.img", "echo BENCH-GRUB-BIOS\ncat /hello.txt\noutb 0xf4 0x09\n",
                                {"hello.txt": "hello from the volume\n"})
    result = bench.boot(tmp_path / "boot", bench.SEABIOS, disks=[disk], timeout=60)
    assert result.debug_exit == 9, result.describe()
    assert "BENCH-GRUB-BIOS" in result.serial
    assert "hello from the volume" in result.serial


def test_tpm_event_log_replays_to_reported_pcrs(tmp_path, probe_x64):
    result = bench.boot(tmp_path, bench.OVMF_X64, kernel=probe_x64, append="probe.exit=2", tpm=True)
    assert result.debug_exit == 2, result.describe()
    tpm = result.report.tpm
    assert tpm is not None, result.describe()
    assert not tpm.truncated
    assert tpm.active_banks & 0x2  # SHA-256
    events = tpm.events
    assert events[0].data.startswith(b"Spec ID Event03")
    # The firmware measured its own boot into PCRs 0-7.
    assert any(e.pcr == 0 for e in events[1:])
    assert sorted(tpm.pcrs) == [9, 10, 11, 12, 13]
    for pcr, value in tpm.pcrs.items():
        assert bench.replay_pcr(events, pcr) == value, f"PCR {pcr}"


def test_hung_guest_is_killed_at_timeout(tmp_path):
    # SeaBIOS with nothing to boot retries forever.
    result = bench.boot(tmp_path, bench.SEABIOS, timeout=3)
    assert result.timed_out
    assert result.debug_exit is None and not result.powered_off
    assert result.duration < 15


def test_gpt_disk_is_valid_and_holds_the_volume(tmp_path):
    esp = bench.make_fat_image(tmp_path / "esp.img", {r"\EFI\BOOT\BOOTX64.EFI": b"MZ" + bytes(100),
                                                      "loader/random-seed": bytes(range(32)),
                                                      "empty": None})
    data_part = bench.Partition(size_mib=3, type_guid=bench.GENERIC_DATA_TYPE_GUID, name="data",
                                guid="d2c8f3a1-6b4e-4f70-9e25-1a7c0b8d4e6f")
    disk = bench.make_gpt_disk(tmp_path / "disk.img",
                               [bench.Partition(image=esp, guid="8f1e2d3c-4b5a-4697-8877-665544332211"), data_part],
                               disk_guid="0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")
    verify = subprocess.run(["sgdisk", "-v", str(disk.path)], capture_output=True, text=True)
    assert "No problems found" in verify.stdout, verify.stdout
    listing = subprocess.run(["sgdisk", "-i", "1", str(disk.path)], capture_output=True, text=True).stdout
    assert "C12A7328-F81F-11D2-BA4B-00A0C93EC93B" in listing
    assert "8F1E2D3C-4B5A-4697-8877-665544332211" in listing
    listing = subprocess.run(["sgdisk", "-i", "2", str(disk.path)], capture_output=True, text=True).stdout
    assert "D2C8F3A1-6B4E-4F70-9E25-1A7C0B8D4E6F" in listing and "'data'" in listing
    assert disk.read_file(0, "/loader/random-seed") == bytes(range(32))
    assert disk.read_file(0, "/missing") is None
    assert sorted(disk.list_dir(0, "/")) == ["EFI", "empty", "loader"]
    disk.add_files(0, {"loader/random-seed": b"new"})
    assert disk.read_file(0, "loader/random-seed") == b"new"


def test_serial_cleanup_and_report_parsing():
    raw = ("\x1b[2J\x1b[01;01H\x1b[=3hBdsDxe: starting\r\n\x1b[0m\r\nPROBE-REPORT-BEGIN\r\n"
           "load_options.hex=61000000\r\n"
           "variable=4c006f006100640065007200,0x7,0102\r\nvariable=5800,0x6,\r\n"
           "config_table=1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b\r\nrandom_seed.size=2\r\nrandom_seed.hex=abcd\r\n"
           "secure_boot=absent\r\ninitrd=present\r\ninitrd.size=3\r\n"
           f"initrd.sha256={hashlib.sha256(b'abc').hexdigest()}\r\n"
           "PROBE-REPORT-END\r\nPROBE-REPORT-BEGIN\r\ncut short")
    text = bench.strip_escapes(raw)
    assert "\x1b" not in text and "\r" not in text
    assert "\nBdsDxe: starting\n" in text
    (report,) = bench.parse_probe_reports(text)
    assert report.load_options == b"a\0\0\0" and report.load_options_text == "a"
    assert report.variables == {"Loader": bench.Variable(7, b"\x01\x02"), "X": bench.Variable(6, b"")}
    assert report.config_tables == [bench.RANDOM_SEED_TABLE_GUID]
    assert report.random_seed == b"\xab\xcd"
    assert report.secure_boot is None
    assert report.initrd == bench.InitrdInfo(3, hashlib.sha256(b"abc").digest())


def test_event_log_parser_and_replay():
    spec = b"Spec ID Event03\0" + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, 2) + struct.pack("<HHHH", 4, 20, 11, 32) + b"\0"
    log = struct.pack("<II20sI", 0, 3, bytes(20), len(spec)) + spec
    d1, d2 = hashlib.sha256(b"one").digest(), hashlib.sha256(b"two").digest()
    for pcr, etype, digest in ((9, 6, d1), (9, 3, d2), (9, 13, d2), (12, 13, d1)):
        log += struct.pack("<III", pcr, etype, 2) + struct.pack("<H", 4) + bytes(20) + struct.pack("<H", 11)
        log += digest + struct.pack("<I", 3) + b"evt"
    events = bench.parse_event_log(log)
    assert [(e.pcr, e.type, e.data) for e in events[1:]] == [(9, 6, b"evt"), (9, 3, b"evt"), (9, 13, b"evt"),
                                                              (12, 13, b"evt")]
    step = hashlib.sha256(bytes(32) + d1).digest()
    # EV_NO_ACTION (type 3) is logged but never extended.
    assert bench.replay_pcr(events, 9) == hashlib.sha256(step + d2).digest()
    assert bench.replay_pcr(events, 11) == bytes(32)

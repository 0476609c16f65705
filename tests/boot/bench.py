r"""Boot bench: real firmware under QEMU (software emulation, no KVM), for pytest.

A boot test builds its media with the helpers below, boots one machine per
call in a directory of its own (pytest's tmp_path) and reads what the guest
printed on its serial port: usually the report of the probe UEFI application
(tests/probe, format in tests/probe/README.md). Nothing uses fixed ports or
paths, so tests run in parallel under pytest-xdist (-n 8).

A typical test:

    esp = bench.make_fat_image(tmp_path / "esp.img", {r"\EFI\BOOT\BOOTX64.EFI": image})
    result = bench.boot(tmp_path / "boot", bench.OVMF_X64, disks=[esp],
                        stop_on=bench.PROBE_REPORT_END)
    report = result.report            # the one probe report, parsed
    assert report.load_options == bench.utf16("quiet")

Media
    efi_app(name)                  $BUILD_DIR/efi/<name>.efi (BUILD_DIR defaults
                                   to <repo>/build): "probe-x64", "probe-ia32",
                                   "probe-loader-x64", "probe-loader-ia32",
                                   "compat-loader-ia32" (calls a kernel image's
                                   .compat entry: tests/loaders/compat-ia32), ...
    mkunified(output, *args, stub="vostrel-stub")
                                   tools/mkunified onto efi_app(stub) with the
                                   section options `args` (paths as they are),
                                   written to `output`, which it returns.
    make_fat_image(path, files, size_mib=64)
                                   FAT32 volume; `files` maps a volume path
                                   ("EFI/BOOT/BOOTX64.EFI" or "\EFI\BOOT\...") to
                                   bytes, str (UTF-8 text), a host Path, or None
                                   (empty directory). fat_add_files() adds more.
    make_gpt_disk(path, [Partition(image=esp, guid=...), ...]) -> GptDisk
                                   partitions keep the given (or a random)
                                   unique GUID; type ESP_TYPE_GUID by default.
                                   GptDisk.read_file/list_dir/add_files(i, ...)
                                   work on partition i; read_fat_file() and
                                   list_fat_dir() on a bare volume.
    sign_image(src, dst)           Secure Boot signature with the test key that
                                   OVMF_SECURE_BOOT's variable store trusts.
    startup_nsh(*commands)         startup.nsh for the UEFI shell of OVMF_X64:
                                   runs each command on fs0:, prints
                                   "BENCH-SHELL-STATUS=<%lasterror%>" after each
                                   (shell_statuses() reads them back; the shell
                                   drops the error bit), then powers off. Leave
                                   \EFI\BOOT\BOOTX64.EFI out, or the firmware
                                   boots that instead of the shell.
    grub_efi_image(path, config, arch="x64")
                                   GRUB EFI binary running `config` (root: the
                                   volume it was loaded from), e.g.
                                   "chainloader /x.efi words\nboot\n"; GRUB
                                   passes the words (without the file name,
                                   single spaces, NUL-terminated) as load options.
    grub_bios_disk(path, config, files)
                                   MBR disk that SeaBIOS boots into GRUB, with
                                   `files` on its FAT partition, root set to it
                                   and GRUB's terminal on serial.

Booting
    boot(workdir, firmware, *, disks=(), kernel=None, append=None, tpm=False,
         memory=512, timeout=90, stop_on=None, vars_file=None, smp=1,
         extra_args=(), name=None, qmp=False) -> BootResult
        Machine(workdir, firmware, ...) takes the same arguments; its start()
        and wait() let one test run several machines at once.
    firmware: OVMF_X64, OVMF_IA32 (SMM), OVMF_SECURE_BOOT (SMM, test keys
        enrolled, Secure Boot enforcing), SEABIOS. Machine q35, TCG.
    disks: image paths or Disk(path, interface="virtio"|"ahci"|"usb").
    kernel/append: QEMU's -kernel/-append. OVMF starts the PE before any boot
        option, with load options = each byte of the -append text widened to
        UTF-16, plus a NUL (none at all for an empty text): kernel_load_options().
        Disks are not connected yet when it runs.
    tpm: True starts a private swtpm (TPM 2.0, CRB); a SwTpm(dir) keeps state.
    vars_file: variable store kept across boots (created from the template);
        by default each boot gets a fresh copy.
    qmp: True opens a QMP socket; Machine.screendump(path) then writes the
        display as it is now (PPM) and read_ppm(path) gives (width, height,
        RGB bytes). Call it from a `stop_on` callable to catch the screen
        while the guest still runs.
    The machine ends when the guest writes to isa-debug-exit (port 0xf4),
    powers off or resets (-no-reboot), when `stop_on` (text, regex, or a
    callable on the serial text) shows on serial (QEMU is then killed), or
    when `timeout` seconds pass (killed, timed_out set).

Results
    BootResult: .serial (escape sequences stripped, cursor moves and CR LF
        turned into LF), .debug_exit (value written to port 0xf4, else None;
        QEMU's own errors exit 1, so use values > 0), .powered_off,
        .timed_out, .stopped, .returncode, .duration, .workdir (serial.log
        raw, serial.txt, command.txt, qemu-stderr.log), .reports (all
        complete probe reports), .report (exactly one, else AssertionError
        with the serial tail), .describe() for assertion messages.
    ProbeReport: .arch, .load_options (bytes), .load_options_text,
        .device_path (nodes) / .partition_guid / .file_path of the probe's
        own image, .secure_boot / .setup_mode (variable data or None),
        .initrd (None, or InitrdInfo(size, sha256, data with
        probe.dump-initrd)), .variables {name: Variable(attributes, data)}
        under LOADER_VARIABLE_GUID, .config_tables [GUID strings],
        .random_seed, .devicetree (bytes or None), .tpm (None, or TpmInfo
        with .event_log, .events, .pcrs {9..13: SHA-256}), .exit, .fields.
    parse_event_log(raw) -> [TpmEvent]; replay_pcr(events, pcr) recomputes
        a PCR from the log.
"""

from __future__ import annotations

import atexit
import dataclasses
import hashlib
import os
import re
import json
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib
from pathlib import Path
from typing import Callable, Iterable, Mapping, Optional, Sequence, Union

REPO_DIR = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("BUILD_DIR", str(REPO_DIR / "build")))
EFI_DIR = BUILD_DIR / "efi"
MKUNIFIED = REPO_DIR / "tools" / "mkunified"

OVMF_DIR = Path("/usr/share/OVMF")
SNAKEOIL_KEY = Path("/usr/share/ovmf/PkKek-1-snakeoil.key")
SNAKEOIL_CERT = Path("/usr/share/ovmf/PkKek-1-snakeoil.pem")
SNAKEOIL_PASSWORD = "snakeoil"

ESP_TYPE_GUID = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"
GENERIC_DATA_TYPE_GUID = "0fc63daf-8483-4772-8e79-3d69d8477de4"
LOADER_VARIABLE_GUID = "4a67b082-0a4c-41cf-b6c7-440b29bb8c4f"
RANDOM_SEED_TABLE_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
DEVICETREE_TABLE_GUID = "b1b621d5-f19c-41a5-830b-d9152c69aae0"

PROBE_REPORT_BEGIN = "PROBE-REPORT-BEGIN"
PROBE_REPORT_END = "PROBE-REPORT-END"
SHELL_STATUS_MARKER = "BENCH-SHELL-STATUS"

DEFAULT_TIMEOUT = 90.0
DEFAULT_MEMORY_MIB = 512
SECTOR = 512


def efi_app(name: str) -> Path:
    """An EFI application of the build, e.g. efi_app("probe-x64")."""
    path = EFI_DIR / f"{name}.efi"
    if not path.is_file():
        raise FileNotFoundError(f"{path} is missing: build first (BUILD_DIR={BUILD_DIR})")
    return path


def mkunified(output: os.PathLike, *args, stub: str = "vostrel-stub") -> Path:
    """A unified image (or, with "--addon" and stub="vostrel-addon", an add-on)
    built by tools/mkunified from the stub and the section options `args`."""
    subprocess.run([sys.executable, str(MKUNIFIED), "--stub", str(efi_app(stub)), "--output", str(output),
                    *map(str, args)], check=True, capture_output=True)
    return Path(output)


def _run(cmd: Sequence[str], **kwargs) -> subprocess.CompletedProcess:
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    result = subprocess.run(list(map(str, cmd)), capture_output=True, env=env, **kwargs)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))} failed ({result.returncode}):\n"
                           f"{result.stdout.decode(errors='replace')}{result.stderr.decode(errors='replace')}")
    return result


# ---------------------------------------------------------------- FAT volumes

FileContent = Union[bytes, str, os.PathLike, None]


def _volume_path(path: str) -> str:
    parts = [p for p in path.replace("\\", "/").split("/") if p]
    if not parts:
        raise ValueError(f"empty volume path {path!r}")
    return "/".join(parts)


def make_fat_image(path: os.PathLike, files: Mapping[str, FileContent], size_mib: int = 64,
                   label: str = "ESP", volume_id: Optional[int] = None) -> Path:
    """Creates a FAT32 image at `path` holding `files` (see module docstring)."""
    path = Path(path)
    if size_mib < 64:
        raise ValueError("FAT32 needs at least 64 MiB here")
    with open(path, "wb") as f:
        f.truncate(size_mib << 20)
    cmd = ["mkfs.vfat", "-F", "32", "-n", label]
    if volume_id is not None:
        cmd += ["-i", f"{volume_id:08x}"]
    _run(cmd + [path])
    fat_add_files(path, files)
    return path


def fat_add_files(image: os.PathLike, files: Mapping[str, FileContent], offset: int = 0) -> None:
    """Adds or replaces files on an existing FAT volume (at byte `offset` of `image`)."""
    target = f"{image}@@{offset}" if offset else str(image)
    made = set()

    def make_dirs(parts):
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d.lower() in made:
                continue
            made.add(d.lower())
            exists = subprocess.run(["mdir", "-i", target, f"::/{d}"], capture_output=True,
                                    env=dict(os.environ, MTOOLS_SKIP_CHECK="1")).returncode == 0
            if not exists:
                _run(["mmd", "-i", target, f"::/{d}"])

    with tempfile.TemporaryDirectory(prefix="bench-fat-") as tmp:
        for n, (name, content) in enumerate(sorted(files.items(), key=lambda kv: _volume_path(kv[0]))):
            vpath = _volume_path(name)
            parts = vpath.split("/")
            if content is None:
                make_dirs(parts)
                continue
            make_dirs(parts[:-1])
            if isinstance(content, (bytes, bytearray)):
                src = Path(tmp) / f"f{n}"
                src.write_bytes(content)
            elif isinstance(content, str):
                src = Path(tmp) / f"f{n}"
                src.write_text(content, encoding="utf-8")
            else:
                src = Path(content)
            _run(["mcopy", "-o", "-i", target, src, f"::/{vpath}"])


def read_fat_file(image: os.PathLike, path: str, offset: int = 0) -> Optional[bytes]:
    """A file's bytes from a FAT volume, or None when it does not exist."""
    target = f"{image}@@{offset}" if offset else str(image)
    result = subprocess.run(["mtype", "-i", target, f"::/{_volume_path(path)}"], capture_output=True,
                            env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    if result.returncode != 0:
        return None
    return result.stdout


def list_fat_dir(image: os.PathLike, path: str = "/", offset: int = 0) -> Optional[list]:
    """Names in a directory of a FAT volume (long names), or None when it does not exist."""
    target = f"{image}@@{offset}" if offset else str(image)
    vpath = "" if path.strip("/\\") == "" else _volume_path(path)
    result = subprocess.run(["mdir", "-b", "-i", target, f"::/{vpath}"], capture_output=True,
                            env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    if result.returncode != 0:
        return None
    names = []
    for line in result.stdout.decode(errors="replace").splitlines():
        name = line.rstrip("/").rsplit("/", 1)[-1]
        if name and name not in (".", ".."):
            names.append(name)
    return names


# ------------------------------------------------------------------ GPT disks

@dataclasses.dataclass
class Partition:
    """One GPT partition: the contents of `image` (a file), or `size_mib` of zeros."""
    image: Optional[os.PathLike] = None
    size_mib: Optional[int] = None
    type_guid: str = ESP_TYPE_GUID
    guid: str = dataclasses.field(default_factory=lambda: str(uuid.uuid4()))
    name: str = "EFI System Partition"
    attributes: int = 0
    # Filled in by make_gpt_disk.
    first_lba: int = 0
    last_lba: int = 0

    @property
    def offset(self) -> int:
        return self.first_lba * SECTOR

    @property
    def size(self) -> int:
        return (self.last_lba - self.first_lba + 1) * SECTOR


@dataclasses.dataclass
class GptDisk:
    path: Path
    disk_guid: str
    partitions: list

    def read_file(self, index: int, path: str) -> Optional[bytes]:
        return read_fat_file(self.path, path, self.partitions[index].offset)

    def list_dir(self, index: int, path: str = "/") -> Optional[list]:
        return list_fat_dir(self.path, path, self.partitions[index].offset)

    def add_files(self, index: int, files: Mapping[str, FileContent]) -> None:
        fat_add_files(self.path, files, self.partitions[index].offset)


def _copy_sparse(src_path: os.PathLike, dst, offset: int) -> None:
    """Copies a file into `dst` at `offset`, skipping zero blocks so that
    mostly empty volumes stay sparse on the host."""
    chunk = 1 << 16
    zero = bytes(chunk)
    with open(src_path, "rb") as src:
        position = offset
        while True:
            block = src.read(chunk)
            if not block:
                break
            if block != zero[:len(block)]:
                dst.seek(position)
                dst.write(block)
            position += len(block)


def _gpt_header(disk_guid: uuid.UUID, current: int, backup: int, first_usable: int, last_usable: int,
                entries_lba: int, entries_crc: int) -> bytes:
    fields = [b"EFI PART", 0x00010000, 92, 0, 0, current, backup, first_usable, last_usable,
              disk_guid.bytes_le, entries_lba, 128, 128, entries_crc]
    fmt = "<8sIIIIQQQQ16sQIII"
    header = struct.pack(fmt, *fields)
    fields[3] = zlib.crc32(header)
    return struct.pack(fmt, *fields).ljust(SECTOR, b"\0")


def make_gpt_disk(path: os.PathLike, partitions: Sequence[Partition], disk_guid: Optional[str] = None,
                  align_mib: int = 1) -> GptDisk:
    """Writes a GPT disk at `path` with `partitions`, each aligned to `align_mib`."""
    path = Path(path)
    disk_uuid = uuid.UUID(disk_guid) if disk_guid else uuid.uuid4()
    align = (align_mib << 20) // SECTOR
    lba = align
    for p in partitions:
        if p.image is not None:
            size = Path(p.image).stat().st_size
        elif p.size_mib is not None:
            size = p.size_mib << 20
        else:
            raise ValueError("partition needs an image or a size")
        sectors = -(-size // SECTOR)
        p.first_lba = lba
        p.last_lba = lba + sectors - 1
        lba = -(-(p.last_lba + 1) // align) * align
    total = lba + 33 + 1
    entries = b""
    for p in partitions:
        name = p.name.encode("utf-16-le")[:72].ljust(72, b"\0")
        entries += struct.pack("<16s16sQQQ72s", uuid.UUID(p.type_guid).bytes_le, uuid.UUID(p.guid).bytes_le,
                               p.first_lba, p.last_lba, p.attributes, name)
    entries = entries.ljust(128 * 128, b"\0")
    entries_crc = zlib.crc32(entries)
    mbr = bytearray(SECTOR)
    mbr[446:462] = struct.pack("<B3sB3sII", 0, b"\0\x02\0", 0xEE, b"\xff\xff\xff", 1, min(total - 1, 0xFFFFFFFF))
    mbr[510:512] = b"\x55\xaa"
    with open(path, "wb") as f:
        f.truncate(total * SECTOR)
        f.write(mbr)
        f.write(_gpt_header(disk_uuid, 1, total - 1, 34, total - 34, 2, entries_crc))
        f.write(entries)
        f.seek((total - 33) * SECTOR)
        f.write(entries)
        f.write(_gpt_header(disk_uuid, total - 1, 1, 34, total - 34, total - 33, entries_crc))
        for p in partitions:
            if p.image is None:
                continue
            _copy_sparse(p.image, f, p.offset)
    return GptDisk(path, str(disk_uuid), list(partitions))


# ------------------------------------------------------------ Secure Boot keys

_key_lock = threading.Lock()
_plain_key: Optional[Path] = None


def _snakeoil_key() -> Path:
    """The test key without its password, in a private directory removed at exit."""
    global _plain_key
    with _key_lock:
        if _plain_key is None:
            keydir = Path(tempfile.mkdtemp(prefix="bench-key-"))
            atexit.register(shutil.rmtree, keydir, True)
            key = keydir / "db.key"
            fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            os.close(fd)
            _run(["openssl", "pkey", "-in", SNAKEOIL_KEY, "-passin", f"pass:{SNAKEOIL_PASSWORD}", "-out", key])
            _plain_key = key
        return _plain_key


def sign_image(src: os.PathLike, dst: os.PathLike) -> Path:
    """Signs a PE image with the key that the Secure Boot variable store trusts."""
    _run(["sbsign", "--key", _snakeoil_key(), "--cert", SNAKEOIL_CERT, "--output", dst, src])
    return Path(dst)


# ------------------------------------------------------------ boot managers

def startup_nsh(*commands: str, volume: str = "fs0:", power_off: bool = True) -> str:
    """A startup.nsh that runs `commands` on `volume`, printing after each
    "BENCH-SHELL-STATUS=<status>" (the shell's %lasterror%), then powers off.
    Put it at the volume root and leave \\EFI\\BOOT\\BOOTX64.EFI out: the
    firmware would boot that instead of its shell."""
    lines = ["@echo -off", volume]
    for command in commands:
        lines += [command, f"echo {SHELL_STATUS_MARKER}=%lasterror%"]
    if power_off:
        lines.append("reset -s")
    return "\r\n".join(lines) + "\r\n"


def shell_statuses(serial: str) -> list:
    """The statuses startup_nsh printed, as integers, in order."""
    return [int(v, 16) for v in re.findall(rf"{SHELL_STATUS_MARKER}=(?:0x)?([0-9A-Fa-f]+)", serial)]


GRUB_EFI_MODULES = ["fat", "part_gpt", "part_msdos", "chain", "normal", "configfile", "echo", "search",
                    "search_fs_file", "search_fs_uuid", "search_label", "test", "ls", "cat", "halt", "reboot", "sleep"]


def grub_efi_image(path: os.PathLike, config: str, arch: str = "x64",
                   modules: Iterable[str] = GRUB_EFI_MODULES) -> Path:
    """A GRUB EFI binary that runs `config` (GRUB script) at start. Root is
    the volume it was loaded from, e.g.
        chainloader /probe.efi some words
        boot
    GRUB passes the words after the file name as load options."""
    path = Path(path)
    fmt = {"x64": "x86_64-efi", "ia32": "i386-efi"}[arch]
    cfg = path.with_suffix(".cfg")
    cfg.write_text(config)
    _run(["grub-mkimage", "-O", fmt, "-d", f"/usr/lib/grub/{fmt}", "-o", path, "-p", "/EFI/BOOT", "-c", cfg,
          *modules])
    return path


GRUB_BIOS_MODULES = ["biosdisk", "part_msdos", "fat", "normal", "configfile", "echo", "serial", "terminal",
                     "iorw", "test", "ls", "cat", "halt", "reboot", "sleep"]


def grub_bios_disk(path: os.PathLike, config: str, files: Mapping[str, FileContent] = {},
                   size_mib: int = 64, modules: Iterable[str] = GRUB_BIOS_MODULES) -> Path:
    """An MBR disk with GRUB in the boot track and one FAT partition holding
    `files`; GRUB runs `config` with root set to that partition and its
    terminal on the serial port (and the screen)."""
    path = Path(path)
    work = Path(tempfile.mkdtemp(prefix="bench-grub-", dir=path.parent))
    try:
        script = ("serial --unit=0 --speed=115200\nterminal_input serial console\n"
                  "terminal_output serial console\nset root=(hd0,msdos1)\n" + config)
        (work / "grub.cfg").write_text(script)
        core = work / "core.img"
        _run(["grub-mkimage", "-O", "i386-pc", "-d", "/usr/lib/grub/i386-pc", "-o", core,
              "-p", "(hd0,msdos1)/boot/grub", "-c", work / "grub.cfg", *modules])
        core_bytes = core.read_bytes()
        start = 2048
        if SECTOR + len(core_bytes) > start * SECTOR:
            raise RuntimeError("GRUB core image does not fit before the first partition")
        fat = make_fat_image(work / "part.img", files, size_mib=size_mib, label="BOOT")
        sectors = fat.stat().st_size // SECTOR
        boot_img = Path("/usr/lib/grub/i386-pc/boot.img").read_bytes()
        mbr = bytearray(boot_img[:440].ljust(SECTOR, b"\0"))
        mbr[446:462] = struct.pack("<B3sB3sII", 0x80, b"\xfe\xff\xff", 0x0C, b"\xfe\xff\xff", start, sectors)
        mbr[510:512] = b"\x55\xaa"
        with open(path, "wb") as f:
            f.truncate((start + sectors) * SECTOR)
            f.write(mbr)
            f.write(core_bytes)
            _copy_sparse(fat, f, start * SECTOR)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return path


# ------------------------------------------------------------------ machines

@dataclasses.dataclass(frozen=True)
class Firmware:
    name: str
    arch: str  # "x64", "ia32" or "bios"
    code: Optional[Path] = None
    vars_template: Optional[Path] = None
    bios: Optional[Path] = None
    smm: bool = False

    def machine_args(self) -> list:
        args = ["-machine", "q35,smm=on" if self.smm else "q35"]
        if self.smm:
            args += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
        if self.bios:
            args += ["-bios", str(self.bios)]
        return args


OVMF_X64 = Firmware("ovmf-x64", "x64", OVMF_DIR / "OVMF_CODE_4M.fd", OVMF_DIR / "OVMF_VARS_4M.fd")
OVMF_IA32 = Firmware("ovmf-ia32", "ia32", OVMF_DIR / "OVMF32_CODE_4M.secboot.fd", OVMF_DIR / "OVMF32_VARS_4M.fd",
                     smm=True)
OVMF_SECURE_BOOT = Firmware("ovmf-x64-secure-boot", "x64", OVMF_DIR / "OVMF_CODE_4M.secboot.fd",
                            OVMF_DIR / "OVMF_VARS_4M.snakeoil.fd", smm=True)
SEABIOS = Firmware("seabios", "bios", bios=Path("/usr/share/seabios/bios.bin"))


class SwTpm:
    """A private TPM 2.0 emulator. Reuse one object across boots to keep the
    TPM's state; each boot starts a fresh process on the same state dir."""

    def __init__(self, state_dir: os.PathLike):
        self.state_dir = Path(state_dir)
        self.state_dir.mkdir(parents=True, exist_ok=True)
        self._proc: Optional[subprocess.Popen] = None
        self._sockdir: Optional[Path] = None

    def start(self) -> Path:
        # Unix socket paths are short (108 bytes): keep the socket under /tmp.
        self._sockdir = Path(tempfile.mkdtemp(prefix="bench-tpm-", dir="/tmp"))
        sock = self._sockdir / "ctrl"
        log = open(self.state_dir / "swtpm.log", "ab")
        self._proc = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", f"dir={self.state_dir}",
             "--ctrl", f"type=unixio,path={sock}", "--terminate"],
            stdout=log, stderr=log, stdin=subprocess.DEVNULL)
        log.close()
        deadline = time.monotonic() + 10
        while not sock.exists():
            if self._proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"swtpm did not start: {(self.state_dir / 'swtpm.log').read_text(errors='replace')}")
            time.sleep(0.02)
        return sock

    def stop(self) -> None:
        if self._proc is not None:
            if self._proc.poll() is None:
                self._proc.terminate()
                try:
                    self._proc.wait(5)
                except subprocess.TimeoutExpired:
                    self._proc.kill()
                    self._proc.wait()
            self._proc = None
        if self._sockdir is not None:
            shutil.rmtree(self._sockdir, ignore_errors=True)
            self._sockdir = None


@dataclasses.dataclass
class Disk:
    """A raw disk image for a machine; `interface` is "virtio", "ahci" or "usb"."""
    path: os.PathLike
    interface: str = "virtio"
    readonly: bool = False


_ESCAPE = re.compile(r"\x1b(?:\[[0-?]*[ -/]*([@-~])|[()*+][0-~]|[@-Z\\-_])")


def strip_escapes(raw: str) -> str:
    """Console text without terminal escape sequences; cursor moves become line breaks."""
    text = _ESCAPE.sub(lambda m: "\n" if m.group(1) in ("H", "f") else "", raw)
    return text.replace("\r\n", "\n").replace("\r", "\n")


StopCondition = Union[str, "re.Pattern", Callable[[str], bool], None]


def _stop_matcher(stop_on: StopCondition) -> Optional[Callable[[str], bool]]:
    if stop_on is None:
        return None
    if callable(stop_on) and not isinstance(stop_on, re.Pattern):
        return stop_on
    pattern = stop_on if isinstance(stop_on, re.Pattern) else re.compile(re.escape(stop_on))
    return lambda text: pattern.search(text) is not None


@dataclasses.dataclass
class BootResult:
    name: str
    command: list
    workdir: Path
    returncode: Optional[int]
    timed_out: bool
    stopped: bool
    duration: float
    serial: str
    stderr: str

    @property
    def ended_by_guest(self) -> bool:
        return not self.timed_out and not self.stopped and self.returncode is not None and self.returncode >= 0

    @property
    def debug_exit(self) -> Optional[int]:
        """The value written to isa-debug-exit (QEMU exits with (v << 1) | 1).
        QEMU's own failures also exit with 1: guests should write nonzero values."""
        if self.ended_by_guest and self.returncode & 1:
            return self.returncode >> 1
        return None

    @property
    def powered_off(self) -> bool:
        """The guest shut down or reset (QEMU exits 0 under -no-reboot)."""
        return self.ended_by_guest and self.returncode == 0

    @property
    def reports(self) -> list:
        return parse_probe_reports(self.serial)

    @property
    def report(self) -> "ProbeReport":
        reports = self.reports
        if len(reports) != 1:
            raise AssertionError(f"{self.name}: expected one probe report, found {len(reports)}; "
                                 f"{self.describe()}")
        return reports[0]

    def describe(self, tail: int = 3000) -> str:
        state = ("timed out" if self.timed_out else "stopped on pattern" if self.stopped
                 else f"exit {self.returncode}")
        return (f"{state} after {self.duration:.1f}s\n--- serial (tail) ---\n{self.serial[-tail:]}\n"
                f"--- qemu stderr ---\n{self.stderr[-tail:]}")


class Machine:
    """One QEMU machine; see boot() for the arguments."""

    def __init__(self, workdir: os.PathLike, firmware: Firmware = OVMF_X64, *,
                 disks: Sequence[Union[os.PathLike, Disk]] = (), kernel: Optional[os.PathLike] = None,
                 append: Optional[str] = None, tpm: Union[bool, SwTpm] = False,
                 memory: int = DEFAULT_MEMORY_MIB, timeout: float = DEFAULT_TIMEOUT,
                 stop_on: StopCondition = None, vars_file: Optional[os.PathLike] = None,
                 smp: int = 1, extra_args: Sequence[str] = (), name: Optional[str] = None,
                 qmp: bool = False):
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.firmware = firmware
        self.disks = [d if isinstance(d, Disk) else Disk(d) for d in disks]
        self.kernel = kernel
        self.append = append
        self.memory = memory
        self.timeout = timeout
        self.stop = _stop_matcher(stop_on)
        self.vars_file = Path(vars_file) if vars_file else None
        self.smp = smp
        self.extra_args = list(extra_args)
        self.qmp_path = self.workdir / "qmp.sock" if qmp else None
        self.name = name or firmware.name
        if isinstance(tpm, SwTpm):
            self.tpm: Optional[SwTpm] = tpm
        elif tpm:
            self.tpm = SwTpm(self.workdir / "tpm")
        else:
            self.tpm = None
        self.serial_path = self.workdir / "serial.log"
        self._proc: Optional[subprocess.Popen] = None
        self._started = 0.0
        self.command: list = []

    def _vars_copy(self) -> Path:
        if self.vars_file:
            if not self.vars_file.exists():
                shutil.copyfile(self.firmware.vars_template, self.vars_file)
            return self.vars_file
        path = self.workdir / "vars.fd"
        shutil.copyfile(self.firmware.vars_template, path)
        return path

    def _build_command(self, tpm_socket: Optional[Path]) -> list:
        cmd = ["qemu-system-x86_64", "-accel", "tcg", *self.firmware.machine_args(),
               "-m", str(self.memory), "-smp", str(self.smp),
               "-nodefaults", "-device", "VGA", "-display", "none", "-monitor", "none", "-no-reboot",
               "-serial", f"file:{self.serial_path}",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
        if self.firmware.code:
            cmd += ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={self.firmware.code}",
                    "-drive", f"if=pflash,format=raw,unit=1,file={self._vars_copy()}"]
        usb = False
        for i, disk in enumerate(self.disks):
            ro = ",readonly=on" if disk.readonly else ""
            cmd += ["-drive", f"if=none,id=disk{i},format=raw,file={disk.path}{ro}"]
            if disk.interface == "virtio":
                cmd += ["-device", f"virtio-blk-pci,drive=disk{i}"]
            elif disk.interface == "ahci":
                cmd += ["-device", f"ide-hd,drive=disk{i},bus=ide.{i}"]
            elif disk.interface == "usb":
                if not usb:
                    cmd += ["-device", "qemu-xhci,id=xhci"]
                    usb = True
                cmd += ["-device", f"usb-storage,drive=disk{i},removable=on"]
            else:
                raise ValueError(f"unknown disk interface {disk.interface}")
        if self.kernel is not None:
            cmd += ["-kernel", str(self.kernel)]
            if self.append is not None:
                cmd += ["-append", self.append]
        if tpm_socket is not None:
            cmd += ["-chardev", f"socket,id=chrtpm,path={tpm_socket}",
                    "-tpmdev", "emulator,id=tpm0,chardev=chrtpm", "-device", "tpm-crb,tpmdev=tpm0"]
        if self.qmp_path:
            cmd += ["-qmp", f"unix:{self.qmp_path},server=on,wait=off"]
        return cmd + self.extra_args

    def _qmp(self, command: str, arguments: Optional[dict] = None, timeout: float = 30.0) -> dict:
        assert self.qmp_path, "Machine(qmp=True) first"
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.settimeout(timeout)
            sock.connect(str(self.qmp_path))
            stream = sock.makefile("rwb")

            def reply() -> dict:
                while True:  # events may come in between
                    message = json.loads(stream.readline())
                    if "return" in message or "error" in message:
                        return message

            json.loads(stream.readline())  # the greeting
            for request in ({"execute": "qmp_capabilities"},
                            {"execute": command, **({"arguments": arguments} if arguments else {})}):
                stream.write(json.dumps(request).encode() + b"\n")
                stream.flush()
                answer = reply()
                if "error" in answer:
                    raise RuntimeError(f"QMP {request['execute']}: {answer['error']}")
            return answer

    def screendump(self, path: os.PathLike) -> Path:
        """The display as it is now, as a PPM file (see read_ppm)."""
        self._qmp("screendump", {"filename": str(path)})
        return Path(path)

    def start(self) -> "Machine":
        self.serial_path.write_bytes(b"")
        tpm_socket = self.tpm.start() if self.tpm else None
        self.command = self._build_command(tpm_socket)
        (self.workdir / "command.txt").write_text(" ".join(self.command) + "\n")
        self._stderr = open(self.workdir / "qemu-stderr.log", "wb")
        self._started = time.monotonic()
        self._proc = subprocess.Popen(self.command, stdin=subprocess.DEVNULL, stdout=self._stderr,
                                      stderr=subprocess.STDOUT, cwd=self.workdir)
        return self

    def serial_text(self) -> str:
        return strip_escapes(self.serial_path.read_bytes().decode("utf-8", errors="replace"))

    def wait(self) -> BootResult:
        assert self._proc is not None, "start() first"
        timed_out = stopped = False
        try:
            while self._proc.poll() is None:
                if time.monotonic() - self._started > self.timeout:
                    timed_out = True
                    break
                if self.stop and self.stop(self.serial_text()):
                    stopped = True
                    break
                time.sleep(0.1)
        finally:
            if self._proc.poll() is None:
                self._proc.kill()
            self._proc.wait()
            self._stderr.close()
            if self.tpm:
                self.tpm.stop()
        duration = time.monotonic() - self._started
        # The guest may have got further than the last poll saw.
        serial = self.serial_text()
        result = BootResult(self.name, self.command, self.workdir, self._proc.returncode, timed_out, stopped,
                            duration, serial,
                            (self.workdir / "qemu-stderr.log").read_bytes().decode(errors="replace"))
        (self.workdir / "serial.txt").write_text(serial)
        return result

    def run(self) -> BootResult:
        return self.start().wait()


def boot(workdir: os.PathLike, firmware: Firmware = OVMF_X64, **kwargs) -> BootResult:
    """Boots one machine and returns when it ends, stops on `stop_on` or times out.
    Keyword arguments: disks, kernel, append, tpm, memory, timeout, stop_on,
    vars_file, smp, extra_args, name, qmp (see Machine)."""
    return Machine(workdir, firmware, **kwargs).run()


def read_ppm(path: os.PathLike) -> tuple:
    """(width, height, RGB bytes row by row) of a binary PPM (P6, maxval 255)."""
    data = Path(path).read_bytes()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    assert magic == b"P6" and maxval == 255, (magic, maxval)
    pixels = data[at + 1:at + 1 + 3 * width * height]
    assert len(pixels) == 3 * width * height, "short PPM"
    return width, height, pixels


# ---------------------------------------------------------------- probe report

@dataclasses.dataclass
class InitrdInfo:
    size: int
    sha256: bytes
    data: Optional[bytes] = None  # with probe.dump-initrd


@dataclasses.dataclass
class Variable:
    attributes: int
    data: bytes


@dataclasses.dataclass
class TpmEvent:
    pcr: int
    type: int
    digests: dict  # algorithm id -> digest bytes
    data: bytes


TPM_ALG_SHA1 = 0x0004
TPM_ALG_SHA256 = 0x000B
TPM_ALG_SHA384 = 0x000C
TPM_ALG_SHA512 = 0x000D
_TPM_HASHES = {TPM_ALG_SHA1: "sha1", TPM_ALG_SHA256: "sha256", TPM_ALG_SHA384: "sha384", TPM_ALG_SHA512: "sha512"}


@dataclasses.dataclass
class TpmInfo:
    active_banks: int
    event_log: bytes
    truncated: bool
    pcrs: dict  # PCR index -> SHA-256 value

    @property
    def events(self) -> list:
        return parse_event_log(self.event_log)


def parse_event_log(raw: bytes) -> list:
    """Parses a crypto-agile TCG2 event log. The first event (the Spec ID
    event, SHA-1 record layout) comes back with digests {TPM_ALG_SHA1: ...}."""
    if len(raw) < 32:
        return []
    pcr, etype, digest, size = struct.unpack_from("<II20sI", raw, 0)
    header = raw[32:32 + size]
    events = [TpmEvent(pcr, etype, {TPM_ALG_SHA1: digest}, header)]
    if not header.startswith(b"Spec ID Event03"):
        raise ValueError("event log is not in the crypto-agile format")
    (count,) = struct.unpack_from("<I", header, 24)
    sizes = {}
    for i in range(count):
        alg, dsize = struct.unpack_from("<HH", header, 28 + 4 * i)
        sizes[alg] = dsize
    offset = 32 + size
    while offset < len(raw):
        pcr, etype, ndigests = struct.unpack_from("<III", raw, offset)
        offset += 12
        digests = {}
        for _ in range(ndigests):
            (alg,) = struct.unpack_from("<H", raw, offset)
            offset += 2
            digests[alg] = raw[offset:offset + sizes[alg]]
            offset += sizes[alg]
        (dsize,) = struct.unpack_from("<I", raw, offset)
        offset += 4
        events.append(TpmEvent(pcr, etype, digests, raw[offset:offset + dsize]))
        offset += dsize
    return events


def replay_pcr(events: Sequence[TpmEvent], pcr: int, algorithm: int = TPM_ALG_SHA256) -> bytes:
    """The PCR value the logged events give (PCRs start at zero; the Spec ID
    event and EV_NO_ACTION events are not extended)."""
    name = _TPM_HASHES[algorithm]
    value = bytes(hashlib.new(name).digest_size)
    for event in events[1:]:
        if event.pcr == pcr and event.type != 3 and algorithm in event.digests:
            value = hashlib.new(name, value + event.digests[algorithm]).digest()
    return value


@dataclasses.dataclass
class DevicePathNode:
    type: int
    subtype: int
    data: bytes

    @property
    def partition_guid(self) -> Optional[str]:
        """The GPT partition GUID of a hard-drive media node, else None."""
        if (self.type, self.subtype) != (4, 1) or len(self.data) < 38:
            return None
        if self.data[37] != 2:  # signature type: GUID
            return None
        return str(uuid.UUID(bytes_le=self.data[20:36]))

    @property
    def file_path(self) -> Optional[str]:
        if (self.type, self.subtype) != (4, 4):
            return None
        return self.data.decode("utf-16-le").rstrip("\0")


def parse_device_path(raw: bytes) -> list:
    """The nodes of a device path, without its end node."""
    nodes = []
    offset = 0
    while offset + 4 <= len(raw):
        ntype, subtype, length = struct.unpack_from("<BBH", raw, offset)
        if ntype == 0x7F and subtype == 0xFF:
            break
        if length < 4:
            raise ValueError(f"device path node of length {length}")
        nodes.append(DevicePathNode(ntype, subtype, raw[offset + 4:offset + length]))
        offset += length
    return nodes


@dataclasses.dataclass
class ProbeReport:
    fields: dict  # key -> list of values, in report order

    def get(self, key: str, default=None):
        values = self.fields.get(key)
        return values[-1] if values else default

    @property
    def arch(self) -> str:
        return self.get("arch")

    @property
    def device_path(self) -> Optional[list]:
        """Nodes of the device the probe was loaded from (None when it has no device)."""
        raw = self._optional_hex("image.device_path")
        return None if raw is None else parse_device_path(raw)

    @property
    def partition_guid(self) -> Optional[str]:
        """GPT partition GUID of the volume the probe was loaded from."""
        for node in self.device_path or []:
            if node.partition_guid:
                return node.partition_guid
        return None

    @property
    def file_path(self) -> Optional[str]:
        """The loaded image's file path, when it is a file-path node."""
        raw = self._optional_hex("image.file_path")
        names = [n.file_path for n in parse_device_path(raw or b"") if n.file_path is not None]
        return "".join(names) if names else None

    @property
    def load_options(self) -> bytes:
        return bytes.fromhex(self.get("load_options.hex", ""))

    @property
    def load_options_text(self) -> str:
        """The load options as UTF-16LE text, one trailing NUL dropped."""
        raw = self.load_options
        text = raw[: len(raw) & ~1].decode("utf-16-le", errors="replace")
        return text[:-1] if text.endswith("\0") else text

    def _optional_hex(self, key: str) -> Optional[bytes]:
        value = self.get(key)
        if value is None or value == "absent":
            return None
        return bytes.fromhex(value)

    @property
    def secure_boot(self) -> Optional[bytes]:
        """The SecureBoot variable's data (b"\\x01" when enforcing), None when absent."""
        return self._optional_hex("secure_boot")

    @property
    def setup_mode(self) -> Optional[bytes]:
        return self._optional_hex("setup_mode")

    @property
    def initrd(self) -> Optional[InitrdInfo]:
        if self.get("initrd") != "present":
            return None
        if self.get("initrd.error"):
            raise AssertionError(f"probe could not read the initrd: {self.get('initrd.error')}")
        data = self.get("initrd.hex")
        return InitrdInfo(int(self.get("initrd.size")), bytes.fromhex(self.get("initrd.sha256")),
                          bytes.fromhex(data) if data is not None else None)

    @property
    def variables(self) -> dict:
        """Variables under the boot-loader-interface vendor GUID, by name."""
        result = {}
        for value in self.fields.get("variable", []):
            name_hex, attributes, data = (value.split(",") + ["", ""])[:3]
            name = bytes.fromhex(name_hex).decode("utf-16-le")
            if attributes == "error":
                raise AssertionError(f"probe could not read variable {name}: {data}")
            result[name] = Variable(int(attributes, 16), bytes.fromhex(data))
        return result

    @property
    def config_tables(self) -> list:
        return list(self.fields.get("config_table", []))

    @property
    def random_seed(self) -> Optional[bytes]:
        return self._optional_hex("random_seed.hex")

    @property
    def devicetree(self) -> Optional[bytes]:
        return self._optional_hex("devicetree.hex")

    @property
    def tpm(self) -> Optional[TpmInfo]:
        if self.get("tpm") != "present":
            return None
        if self.get("tpm.event_log.error"):
            raise AssertionError(f"probe could not read the event log: {self.get('tpm.event_log.error')}")
        pcrs = {}
        for key, values in self.fields.items():
            m = re.fullmatch(r"tpm\.pcr\.sha256\.(\d+)", key)
            if m:
                if values[-1].startswith("error"):
                    raise AssertionError(f"probe could not read PCR {m.group(1)}: {values[-1]}")
                pcrs[int(m.group(1))] = bytes.fromhex(values[-1])
        return TpmInfo(int(self.get("tpm.active_banks", "0"), 16), bytes.fromhex(self.get("tpm.event_log.hex", "")),
                       self.get("tpm.event_log.truncated") == "1", pcrs)

    @property
    def exit(self) -> str:
        return self.get("exit")


_REPORT = re.compile(rf"^{PROBE_REPORT_BEGIN}\n(.*?)^{PROBE_REPORT_END}$", re.S | re.M)


def parse_probe_reports(serial: str) -> list:
    """Every complete probe report in the serial text, in order."""
    reports = []
    for block in _REPORT.finditer(serial):
        fields: dict = {}
        for line in block.group(1).splitlines():
            if "=" not in line:
                continue
            key, value = line.split("=", 1)
            fields.setdefault(key.strip(), []).append(value.strip())
        reports.append(ProbeReport(fields))
    return reports


def utf16(text: str, nul: bool = True) -> bytes:
    """`text` as UTF-16LE, as firmware load options carry it."""
    return (text + ("\0" if nul else "")).encode("utf-16-le")


def kernel_load_options(append: Optional[str]) -> bytes:
    """The load options OVMF gives a -kernel image for `append`: every byte
    of the command line widened to 16 bits (so non-ASCII UTF-8 arrives as
    one char per byte), then a NUL; nothing at all for an empty line."""
    if not append:
        return b""
    return b"".join(struct.pack("<H", b) for b in append.encode("utf-8") + b"\0")


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description="Boot the probe under QEMU and print its report.")
    parser.add_argument("--firmware", choices=["x64", "ia32", "secure-boot"], default="x64")
    parser.add_argument("--append", default="probe.exit=1", help="load options (-append text)")
    parser.add_argument("--tpm", action="store_true")
    args = parser.parse_args()
    firmware = {"x64": OVMF_X64, "ia32": OVMF_IA32, "secure-boot": OVMF_SECURE_BOOT}[args.firmware]
    with tempfile.TemporaryDirectory(prefix="bench-main-") as tmp:
        kernel = efi_app("probe-ia32" if firmware is OVMF_IA32 else "probe-x64")
        if firmware is OVMF_SECURE_BOOT:
            kernel = sign_image(kernel, Path(tmp) / "probe-signed.efi")
        result = boot(Path(tmp) / "boot", firmware, kernel=kernel, append=args.append, tpm=args.tpm,
                      stop_on=PROBE_REPORT_END)
        match = _REPORT.search(result.serial)
        if not match:
            print(result.describe(), file=sys.stderr)
            sys.exit(1)
        print(match.group(0))

"""QEMU machines: the firmware, disks, kernel, TPM and serial console of one boot, and its result."""

from __future__ import annotations

import dataclasses
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable, Optional, Sequence, Union

from .probe_report import ProbeReport, parse_probe_reports


OVMF_DIR = Path("/usr/share/OVMF")
DEFAULT_TIMEOUT = 90.0
DEFAULT_MEMORY_MIB = 512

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
    """A raw disk image for a machine; `interface` is "virtio", "ahci" or "usb";
    `block_size` sets a virtio disk's logical and physical block size."""
    path: os.PathLike
    interface: str = "virtio"
    readonly: bool = False
    block_size: Optional[int] = None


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
                blocks = (f",logical_block_size={disk.block_size},physical_block_size={disk.block_size}"
                          if disk.block_size else "")
                cmd += ["-device", f"virtio-blk-pci,drive=disk{i}{blocks}"]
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

"""The kernel image on a BIOS machine: QEMU's own -kernel loader on SeaBIOS
loads the setup sectors and jumps into the real-mode setup program, which
builds the boot parameter page from BIOS queries and enters the startup head
in protected mode. The test kernel reports what it received."""

import hashlib
import json
import re
import socket
import struct
import time
from pathlib import Path

import bench
import report as testkernel_report

INITRD = bytes((i * 29 + (i >> 9)) & 0xFF for i in range(200003))
CPU_MESSAGE = "This kernel requires an x86-64 CPU, but only detected an i686 CPU."
UNABLE = "Unable to boot - please use a kernel appropriate for your CPU."


def boot_bios(workdir, append, **kwargs):
    workdir.mkdir(parents=True, exist_ok=True)
    debugcon = workdir / "debugcon.log"
    extra = ["-chardev", f"file,path={debugcon},id=debugcon", "-device",
             "isa-debugcon,iobase=0x402,chardev=debugcon", *kwargs.pop("extra_args", [])]
    kwargs.setdefault("stop_on", testkernel_report.END)
    result = bench.boot(workdir, bench.SEABIOS, kernel=bench.efi_app("kernel-image"), append=append,
                        timeout=120, extra_args=extra, **kwargs)
    return result, debugcon.read_text(errors="replace")


def seabios_e820(log: str) -> list:
    """The last memory map SeaBIOS printed before it booted."""
    maps = re.findall(r"e820 map has \d+ items:\n((?:\s+\d+: [0-9a-f]+ - [0-9a-f]+ = \d+ .*\n)+)", log)
    assert maps, log[-2000:]
    entries = []
    for start, end, kind in re.findall(r"\d+: ([0-9a-f]+) - ([0-9a-f]+) = (\d+)", maps[-1]):
        entries.append((int(start, 16), int(end, 16) - int(start, 16), int(kind)))
    return entries


def reported_e820(values: dict) -> list:
    count = testkernel_report.number(values["e820_entries"])
    return [tuple(int(v, 16) for v in values[f"e820.{i}"].split(",")) for i in range(count)]


def test_qemu_kernel_on_seabios_boots_through_the_setup_program(tmp_path):
    initrd = tmp_path / "initrd.img"
    initrd.write_bytes(INITRD)
    cmdline = 'console=ttyS0 root=/dev/vda1 bios.word="a b"'
    result, log = boot_bios(tmp_path / "boot", cmdline, extra_args=["-initrd", str(initrd)])
    values = testkernel_report.parse_report(result.serial)
    assert values is not None, result.describe()
    assert testkernel_report.text(values["cmdline"]) == cmdline
    assert values["initrd_sha256"] == hashlib.sha256(INITRD).hexdigest()
    assert reported_e820(values) == seabios_e820(log)
    # The memory sizes of the older BIOS calls: all RAM above 16 MiB in
    # 64 KiB units plus 15 MiB (E801), as SeaBIOS reports it.
    assert testkernel_report.number(values["alt_mem_k"]) > 0
    assert values["acpi_rsdp_signature"] == "ok"
    # Setup's console stays quiet without a serial option.
    assert "Probing EDD" not in result.serial.split(testkernel_report.BEGIN)[0]


def test_serial_console_options_carry_the_setup_messages(tmp_path):
    for option in ["earlyprintk=serial,ttyS0,115200", "console=uart8250,io,0x3f8,115200n8", "earlyprintk=ttyS0"]:
        result, _ = boot_bios(tmp_path / option.replace("=", "-").replace(",", "_"), f"{option} debug")
        before = result.serial.split(testkernel_report.BEGIN)[0]
        assert "early console in setup code" in before, (option, result.describe())
        assert "Probing EDD (edd=off to disable)... ok" in before, option


class Qmp:
    """A minimal QMP client: enough to type keys into the machine."""

    def __init__(self, path: Path):
        deadline = time.monotonic() + 20
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(str(path))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.file = self.sock.makefile("rw")
        self.file.readline()  # greeting
        self.command("qmp_capabilities")

    def command(self, name: str, **arguments):
        self.file.write(json.dumps({"execute": name, "arguments": arguments}) + "\n")
        self.file.flush()
        while True:
            reply = json.loads(self.file.readline())
            if "return" in reply or "error" in reply:
                return reply

    def type(self, keys: str):
        for key in keys:
            name = {"\r": "ret", " ": "spc"}.get(key, key)
            self.command("human-monitor-command", **{"command-line": f"sendkey {name}"})
            time.sleep(0.2)


def wait_for(machine, text: str, timeout: float = 60) -> str:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        serial = machine.serial_text()
        if text in serial:
            return serial
        time.sleep(0.2)
    raise AssertionError(f"{text!r} never appeared:\n{machine.serial_text()[-2000:]}")


def ask_machine(workdir: Path):
    workdir.mkdir(parents=True, exist_ok=True)
    qmp = workdir / "qmp.sock"
    machine = bench.Machine(workdir, bench.SEABIOS, kernel=bench.efi_app("kernel-image"),
                            append="console=ttyS0 earlyprintk=serial vga=ask", timeout=150,
                            stop_on=testkernel_report.END, extra_args=["-qmp", f"unix:{qmp},server=on,wait=off"])
    machine.start()
    return machine, Qmp(qmp)


def test_vga_ask_menu_sets_the_vesa_mode_typed_in(tmp_path):
    machine, qmp = ask_machine(tmp_path / "boot")
    wait_for(machine, "Press <ENTER> to see video modes available")
    qmp.type("\r")
    menu = wait_for(machine, "to scan for additional modes: ")
    # A 1024x768 linear-framebuffer mode of the VESA card.
    match = re.search(r"(\S) ([0-9A-F]{3}) 1024x768x(16|32)\s+VESA", menu)
    assert match, menu
    qmp.type(match.group(2) + "\r")
    result = machine.wait()
    values = testkernel_report.parse_report(result.serial)
    assert values is not None, result.describe()
    screen = bytes.fromhex(values["screen_info"])
    assert screen[0x0f] == 0x23  # VESA linear framebuffer
    width, height, depth = struct.unpack_from("<HHH", screen, 0x12)
    assert (width, height, depth) == (1024, 768, int(match.group(3)))
    assert struct.unpack_from("<I", screen, 0x18)[0] != 0  # lfb_base
    vid_mode = int.from_bytes(bytes.fromhex(values["setup_header"])[0x1fa - 0x1f1:0x1fc - 0x1f1], "little")
    assert vid_mode == int(match.group(2), 16)


def test_vga_ask_without_a_key_continues_after_the_timeout(tmp_path):
    machine, _ = ask_machine(tmp_path / "boot")
    result = machine.wait()
    values = testkernel_report.parse_report(result.serial)
    assert values is not None, result.describe()
    screen = bytes.fromhex(values["screen_info"])
    assert screen[0x0f] == 1 and screen[0x07] == 80  # the VGA text mode it had


def screen_text(dump: bytes) -> str:
    """The characters of an 80-column text screen (every other byte)."""
    chars = dump[0::2].decode("latin-1")
    return "\n".join(chars[i:i + 80].rstrip() for i in range(0, len(chars), 80))


def test_processor_without_long_mode_gets_the_cpu_message(tmp_path):
    """On the BIOS console (read back from the text screen) and on COM1."""
    workdir = tmp_path / "boot"
    workdir.mkdir()
    qmp_path, dump = workdir / "qmp.sock", workdir / "screen.bin"
    machine = bench.Machine(workdir, bench.SEABIOS, kernel=bench.efi_app("kernel-image"),
                            append="earlyprintk=serial,ttyS0,115200", timeout=120, stop_on=None,
                            extra_args=["-cpu", "qemu32", "-qmp", f"unix:{qmp_path},server=on,wait=off"])
    machine.start()
    qmp = Qmp(qmp_path)
    serial = wait_for(machine, UNABLE)
    qmp.command("pmemsave", val=0xB8000, size=80 * 25 * 2, filename=str(dump))
    machine.stop = lambda text: True
    machine.wait()
    assert CPU_MESSAGE in serial
    assert testkernel_report.BEGIN not in serial
    screen = screen_text(dump.read_bytes())
    assert CPU_MESSAGE in screen and UNABLE in screen, screen


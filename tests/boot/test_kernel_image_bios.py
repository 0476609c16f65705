"""The kernel image on a BIOS machine: QEMU's own -kernel loader on SeaBIOS
loads the setup sectors and jumps into the real-mode setup program, which
builds the boot parameter page from BIOS queries and enters the startup head
in protected mode. The test kernel reports what it received."""

import hashlib
import re
import sys

import bench

sys.path.insert(0, str(bench.REPO_DIR / "tests" / "testkernel"))
import report as testkernel_report  # noqa: E402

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


def test_processor_without_long_mode_gets_the_cpu_message(tmp_path):
    result, _ = boot_bios(tmp_path / "boot", "earlyprintk=serial,ttyS0,115200", extra_args=["-cpu", "qemu32"],
                          stop_on=UNABLE)
    assert CPU_MESSAGE in result.serial, result.describe()
    assert UNABLE in result.serial
    assert testkernel_report.BEGIN not in result.serial

r"""Boot bench: real firmware under QEMU (software emulation, no KVM), for pytest.

A boot test builds its media with the helpers below, boots one machine per
call in a directory of its own (pytest's tmp_path) and reads what the guest
printed on its serial port: usually the report of the probe UEFI application
(tests/probe, format in tests/probe/README.md). Nothing uses fixed ports or
paths, so tests run in parallel under pytest-xdist (-n 8).

The package has one module per kind of helper: build (the build's outputs),
fat, gpt, keys (Secure Boot signing), managers (UEFI shell, GRUB), machine
(QEMU and its result) and probe_report; this module re-exports all of them,
so a test calls bench.X whichever module X lives in. `python3 -m bench`
(from tests/boot) boots the probe and prints its report.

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
    disks: image paths or Disk(path, interface="virtio"|"ahci"|"usb", block_size=None|4096, ...).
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

# Every name of the submodules, so that tests keep calling bench.boot, bench.make_fat_image, ...
from .build import *  # noqa: F401,F403
from .fat import *  # noqa: F401,F403
from .gpt import *  # noqa: F401,F403
from .keys import *  # noqa: F401,F403
from .managers import *  # noqa: F401,F403
from .machine import *  # noqa: F401,F403
from .probe_report import *  # noqa: F401,F403

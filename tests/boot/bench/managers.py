"""Boot managers in front of the image under test: the UEFI shell's startup.nsh and GRUB for
UEFI and for BIOS."""

from __future__ import annotations

import os
import re
import shutil
import struct
import tempfile
from pathlib import Path
from typing import Iterable, Mapping

from .build import _run
from .fat import FileContent, make_fat_image
from .gpt import SECTOR, _copy_sparse


SHELL_STATUS_MARKER = "BENCH-SHELL-STATUS"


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

"""Boots the probe under QEMU and prints its report: python3 -m bench [--firmware ...] (from tests/boot)."""

import argparse
import sys
import tempfile
from pathlib import Path

from .build import efi_app
from .keys import sign_image
from .machine import OVMF_IA32, OVMF_SECURE_BOOT, OVMF_X64, boot
from .probe_report import PROBE_REPORT_END, _REPORT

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

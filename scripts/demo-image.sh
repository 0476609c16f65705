#!/usr/bin/env bash
# The demo boot: builds a unified image that carries the kernel image (with
# the test kernel inside), an initrd and a command line, boots it under OVMF
# in QEMU and prints the report of what the kernel received.
#
#   scripts/demo-image.sh [--no-build] [--cmdline TEXT]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
cmdline="console=ttyS0 demo.boot=1"
do_build=1
usage() { echo "usage: bash scripts/demo-image.sh [--no-build] [--cmdline TEXT]"; }
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help) usage; exit 0 ;;
        --no-build) do_build=0 ;;
        --cmdline)
            [ $# -ge 2 ] || { echo "demo-image.sh: --cmdline needs a value" >&2; usage >&2; exit 2; }
            cmdline=$2
            shift
            ;;
        *) echo "demo-image.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done
if [ "$do_build" = 1 ]; then
    BUILD_DIR=$build bash "$top/scripts/build.sh"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/demo-image.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf 'demo initrd: handed from the unified image to the kernel\n' > "$work/initrd.img"
/usr/bin/python3 "$top/tools/mkunified" --stub "$build/efi/vostrel-stub.efi" --output "$work/demo.efi" \
    --orvix "$build/efi/kernel-image.efi" --cmdline "$cmdline" --initrd "$work/initrd.img"

DEMO_TOP=$top BUILD_DIR=$build DEMO_WORK=$work /usr/bin/python3 - <<'PY'
import os
import sys
from pathlib import Path

top = os.environ["DEMO_TOP"]
sys.path.insert(0, os.path.join(top, "tests", "boot"))
sys.path.insert(0, os.path.join(top, "tests", "testkernel"))
import bench
import report

work = Path(os.environ["DEMO_WORK"])
result = bench.boot(work / "boot", bench.OVMF_X64, kernel=work / "demo.efi", append="",
                    extra_args=["-device", "virtio-rng-pci"], stop_on=report.END, timeout=180)
values = report.parse_report(result.serial)
if values is None:
    print(result.describe(), file=sys.stderr)
    sys.exit(1)
print(report.BEGIN)
for key, value in values.items():
    print(f"{key}={value}")
print(report.END)
PY

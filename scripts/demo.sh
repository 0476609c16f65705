#!/usr/bin/env bash
# The main job: build everything, then boot the demo in QEMU under OVMF and
# print the report of what the booted program received.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
bash "$top/scripts/setup.sh"
BUILD_DIR=$build bash "$top/scripts/build.sh"
BUILD_DIR=$build /usr/bin/python3 "$top/tests/boot/bench.py" --firmware x64 "$@"

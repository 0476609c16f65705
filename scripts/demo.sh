#!/usr/bin/env bash
# The main job: install what is missing, build everything, then boot the demo
# unified image (kernel image with the test kernel, an initrd and a command
# line) under OVMF in QEMU and print what the kernel received.
#   scripts/demo.sh [--cmdline TEXT]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
bash "$top/scripts/setup.sh"
BUILD_DIR=$build bash "$top/scripts/build.sh"
BUILD_DIR=$build exec bash "$top/scripts/demo-image.sh" --no-build "$@"

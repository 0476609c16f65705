#!/usr/bin/env bash
# The main job: install what is missing, build everything, then boot the demo
# unified image (kernel image with the test kernel, an initrd and a command
# line) under OVMF in QEMU and print what the kernel received.
#   scripts/demo.sh [--cmdline TEXT]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# The arguments go to demo-image.sh; they are checked here, before the
# installation and the build.
usage() { echo "usage: bash scripts/demo.sh [--cmdline TEXT]"; }
args=("$@")
while [ $# -gt 0 ]; do
    case "$1" in
        -h | --help) usage; exit 0 ;;
        --cmdline) [ $# -ge 2 ] || { echo "demo.sh: --cmdline needs a value" >&2; usage >&2; exit 2; }; shift ;;
        *) echo "demo.sh: unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
    shift
done
build=${BUILD_DIR:-$top/build}
bash "$top/scripts/setup.sh"
BUILD_DIR=$build bash "$top/scripts/build.sh"
BUILD_DIR=$build exec bash "$top/scripts/demo-image.sh" --no-build "${args[@]}"

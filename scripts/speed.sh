#!/usr/bin/env bash
# Builds and runs the speed benchmark: the firmware programs' memory primitives
# and the kernel image's payload decode against glibc and the system libzstd,
# side by side in one run. Run it by hand on a quiet machine; it is no test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
BUILD_DIR=$build bash "$top/scripts/build.sh" >/dev/null
cmake --build "$build" --target speed
exec "$build/tests/speed/speed" "$@"

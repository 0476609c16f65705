#!/usr/bin/env bash
# Fetches the zstd source when it is missing, then builds everything (host
# tools, host tests, EFI applications, kernel image) into BUILD_DIR (default:
# build/). Incremental; writes compile_commands.json.
#
#   bash scripts/build.sh --sanitize
# builds the sanitizer build instead: host code under ASan and UBSan and the
# fuzz targets, into SANITIZE_BUILD_DIR (default: build-sanitize/).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--sanitize" ]; then
    build=${SANITIZE_BUILD_DIR:-$top/build-sanitize}
    options=(-DVB_SANITIZE=ON)
else
    build=${BUILD_DIR:-$top/build}
    options=()
fi
# The zstd source the kernel image links; a no-op once it is in place.
bash "$top/scripts/fetch-zstd.sh"
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}"
fi
cmake --build "$build" -- -k 0
if [ ${#options[@]} -eq 0 ]; then
    ln -sf "$build/compile_commands.json" "$top/compile_commands.json"
fi

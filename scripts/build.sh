#!/usr/bin/env bash
# Fetches the zstd source when it is missing, then builds everything (host
# tools, host tests, EFI applications, kernel image) into BUILD_DIR (default:
# build/). Incremental; writes compile_commands.json.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
# The zstd source the kernel image links; a no-op once it is in place.
bash "$top/scripts/fetch-zstd.sh"
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -- -k 0
ln -sf "$build/compile_commands.json" "$top/compile_commands.json"

#!/usr/bin/env bash
# Builds everything (host tools, host tests, EFI applications, kernel image)
# into BUILD_DIR (default: build/). Incremental; writes compile_commands.json.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build" -- -k 0
ln -sf "$build/compile_commands.json" "$top/compile_commands.json"

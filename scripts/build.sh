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
usage() {
    cat <<USAGE
usage: bash scripts/build.sh [--sanitize]
  (no option)  the plain build, into BUILD_DIR (default: build/)
  --sanitize   the sanitizer build (ASan, UBSan, fuzz targets), into SANITIZE_BUILD_DIR
               (default: build-sanitize/)
USAGE
}
# A misspelt option must not quietly build the other tree.
sanitize=0
case "$#:${1:-}" in
    0:) ;;
    1:--sanitize) sanitize=1 ;;
    1:-h | 1:--help) usage; exit 0 ;;
    *)
        echo "build.sh: unknown arguments: $*" >&2
        usage >&2
        exit 2
        ;;
esac
if [ "$sanitize" = 1 ]; then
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

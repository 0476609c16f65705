#!/usr/bin/env bash
# Runs every test: the host tests under ctest in the plain build and again in
# the sanitizer build (ASan and UBSan, with every fuzz target run briefly),
# then the firmware boot tests under pytest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
case "$#:${1:-}" in
    0:) ;;
    1:-h | 1:--help) echo "usage: bash scripts/test.sh"; exit 0 ;;
    *)
        echo "test.sh: takes no arguments (given: $*)" >&2
        echo "usage: bash scripts/test.sh" >&2
        exit 2
        ;;
esac
build=${BUILD_DIR:-$top/build}
sanitize_build=${SANITIZE_BUILD_DIR:-$top/build-sanitize}
bash "$top/scripts/setup.sh"
BUILD_DIR=$build bash "$top/scripts/build.sh"
SANITIZE_BUILD_DIR=$sanitize_build bash "$top/scripts/build.sh" --sanitize
status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)") || status=1
(cd "$sanitize_build" && ctest --output-on-failure -j "$(nproc)") || status=1
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
# Debian's interpreter, which carries the pytest packages that setup.sh installs.
BUILD_DIR=$build /usr/bin/python3 -m pytest -p no:cacheprovider -q -n "$jobs" "$top/tests/boot" || status=1
exit $status

#!/usr/bin/env bash
# Runs every test: host tests under ctest, then the firmware boot tests under pytest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
bash "$top/scripts/setup.sh"
BUILD_DIR=$build bash "$top/scripts/build.sh"
status=0
(cd "$build" && ctest --output-on-failure -j "$(nproc)") || status=1
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
# Debian's interpreter, which carries the pytest packages that setup.sh installs.
BUILD_DIR=$build /usr/bin/python3 -m pytest -p no:cacheprovider -q -n "$jobs" "$top/tests/boot" || status=1
exit $status

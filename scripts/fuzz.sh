#!/usr/bin/env bash
# Runs fuzz targets for longer than CI does.
#
#   bash scripts/fuzz.sh [TARGET] [SECONDS]
#
# TARGET is a target name (pe-sections, smbios, ...; "all", the default, runs
# every target side by side; an unknown name is refused before anything is
# built), SECONDS the time each runs (default 600). The
# targets come from the sanitizer build (built first, see scripts/build.sh
# --sanitize). Each grows its corpus in build-sanitize/fuzz/corpus/TARGET from
# the seeds the build made; an input that crashes, leaks or hangs is kept as
# tests/fuzz/crashes/TARGET/<kind>-<sha1>, which ctest replays from then on:
# commit it with the fix as the regression case. Logs go to
# build-sanitize/fuzz/logs/TARGET.log; the summary gives each target's
# execution count.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${SANITIZE_BUILD_DIR:-$top/build-sanitize}
# The targets the build defines, one fuzz_target() line each.
known=$(sed -n 's/^fuzz_target(\([A-Za-z0-9_-]*\) .*/\1/p' "$top/tests/fuzz/CMakeLists.txt")
usage() {
    echo "usage: bash scripts/fuzz.sh [TARGET] [SECONDS]"
    echo "  TARGET   all (the default) or one of: $(echo $known)"
    echo "  SECONDS  how long each target runs (default 600)"
}
refuse() {
    echo "fuzz.sh: $1" >&2
    usage >&2
    exit 2
}
case "${1:-}" in
    -h | --help) usage; exit 0 ;;
esac
[ $# -le 2 ] || refuse "too many arguments: $*"
which=${1:-all}
seconds=${2:-600}
# Checked before the sanitizer build, which takes minutes.
if [ "$which" != all ] && ! grep -qxF -- "$which" <<<"$known"; then refuse "no fuzz target named $which"; fi
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || refuse "SECONDS must be a positive whole number, not $seconds"
SANITIZE_BUILD_DIR=$build bash "$top/scripts/build.sh" --sanitize >/dev/null

if [ "$which" = all ]; then targets=($known); else targets=("$which"); fi
for name in "${targets[@]}"; do
    if [ ! -x "$build/tests/fuzz/fuzz-$name" ]; then
        echo "fuzz.sh: the sanitizer build made no fuzz-$name" >&2
        exit 1
    fi
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
mkdir -p "$build/fuzz/logs"
pids=()
for name in "${targets[@]}"; do
    corpus=$build/fuzz/corpus/$name
    crashes=$top/tests/fuzz/crashes/$name
    mkdir -p "$corpus" "$crashes"
    "$build/tests/fuzz/fuzz-$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$build/fuzz/seeds/$name" \
        >"$build/fuzz/logs/$name.log" 2>&1 &
    pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
    name=${targets[$i]}
    if wait "${pids[$i]}"; then result=clean; else result="FOUND A FAULT (see $build/fuzz/logs/$name.log)"; status=1; fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz/logs/$name.log" | tail -1)
    printf '%-20s %12s executions  %s\n' "$name" "${runs:-?}" "$result"
done
exit $status

#!/usr/bin/env bash
# One fuzz target's ctest case: every kept crash reproducer must run clean,
# then a fixed number of inputs grown from the seed corpus (a fixed seed, so
# the same inputs each time; the seeds themselves are left untouched).
#
#   run-briefly.sh TARGET SEED_DIR CRASH_DIR RUNS
set -euo pipefail
target=$1 seeds=$2 crashes=$3 runs=$4
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
mapfile -t reproducers < <(find "$crashes" -type f ! -name '.*' 2>/dev/null | sort)
if [ ${#reproducers[@]} -gt 0 ]; then
    "$target" -runs=1 "${reproducers[@]}"
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
"$target" -seed=1 -runs="$runs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/corpus" "$seeds"

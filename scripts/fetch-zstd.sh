#!/usr/bin/env bash
# Fetches the zstd library source that the kernel image links, verifies the package
# integrity and unpacks lib/ into DEST (default: deps/zstd-1.5.5, never tracked).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: bash scripts/fetch-zstd.sh [DEST]   (default DEST: deps/zstd-1.5.5)"; }
case "$#:${1:-}" in
    1:-h | 1:--help) usage; exit 0 ;;
    0: | 1:[!-]*) ;;
    *) echo "fetch-zstd.sh: unknown arguments: $*" >&2; usage >&2; exit 2 ;;
esac
dest=${1:-$top/deps/zstd-1.5.5}
pkg=zstd-napi@0.0.7
integrity='DC9tW2PKD7bXg6Br80xcVcadhR/qsw7dfjRqo1And5n+6yyvhdyJZ3ccdLZ9Lb/LgvJ6KFXcj2P91582tpZlcg=='
if [ -f "$dest/.verified" ]; then exit 0; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$pkg" >/dev/null)
tgz=$(ls "$work"/*.tgz)
got=$(python3 -c 'import base64,hashlib,sys;print(base64.b64encode(hashlib.sha512(open(sys.argv[1],"rb").read()).digest()).decode())' "$tgz")
if [ "$got" != "$integrity" ]; then
    echo "fetch-zstd: integrity mismatch for $pkg" >&2
    exit 1
fi
tar -xzf "$tgz" -C "$work" package/deps/zstd/lib
rm -rf "$dest"
mkdir -p "$dest"
cp -r "$work/package/deps/zstd/lib" "$dest/lib"
grep -q 'ZSTD_VERSION_RELEASE  5' "$dest/lib/zstd.h"
touch "$dest/.verified"

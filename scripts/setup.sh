#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian 12 machine (as root)
# and fetches the zstd source. Does nothing for what is already there.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
case "$#:${1:-}" in
    0:) ;;
    1:-h | 1:--help) echo "usage: bash scripts/setup.sh"; exit 0 ;;
    *)
        echo "setup.sh: takes no arguments (given: $*)" >&2
        echo "usage: bash scripts/setup.sh" >&2
        exit 2
        ;;
esac
packages=(
    cmake ninja-build clang-14 clang-format-14 lld-14 llvm-14 libgtest-dev libgmock-dev
    python3 python3-pytest python3-pytest-xdist libzstd-dev zstd
    qemu-system-x86 ovmf ovmf-ia32 swtpm swtpm-tools mtools dosfstools gdisk
    seabios grub-efi-amd64-bin grub-efi-ia32-bin grub-pc-bin sbsigntool efitools openssl
)
missing=()
# The machines come with Node.js and npm from outside Debian, whose nodejs
# package conflicts with Debian's npm: only install npm where there is none.
command -v npm >/dev/null || packages+=(npm)
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q "${missing[@]}"
fi
bash "$top/scripts/fetch-zstd.sh"

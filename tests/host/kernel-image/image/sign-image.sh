#!/usr/bin/env bash
# Signs the kernel image with the snakeoil test key and verifies the result.
set -euo pipefail
image=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl rsa -in /usr/share/ovmf/PkKek-1-snakeoil.key -passin pass:snakeoil -out "$work/key.pem" 2>/dev/null
sbsign --key "$work/key.pem" --cert /usr/share/ovmf/PkKek-1-snakeoil.pem --output "$work/signed.efi" "$image" 2>&1 |
    tee "$work/sign.log"
if grep -qi 'warning' "$work/sign.log"; then
    echo "sbsign warned" >&2
    exit 1
fi
sbverify --cert /usr/share/ovmf/PkKek-1-snakeoil.pem "$work/signed.efi"

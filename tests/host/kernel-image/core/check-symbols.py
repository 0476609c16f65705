#!/usr/bin/env python3
"""Fails unless every named function is defined in the linked ELF."""
import subprocess
import sys

nm, elf, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
out = subprocess.run([nm, "--defined-only", "-C", elf], check=True, capture_output=True, text=True).stdout
names = set()
for line in out.splitlines():
    parts = line.split(maxsplit=2)
    if len(parts) == 3:
        names.add(parts[2].split("(")[0])
missing = [w for w in wanted if w not in names]
if missing:
    print("missing from the image:", " ".join(missing))
    sys.exit(1)
print(f"{len(wanted)} routines present")

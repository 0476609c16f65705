#!/usr/bin/env python3
"""Renames one section of a linked PE image in place.

lld-link keeps its read-only data section, named .rdata, between .text and
.data; merging it into a section of another name would move it behind .data.
Renaming the header afterwards keeps the order .text, .rodata, .data. Only
the 8-byte name field changes; nothing refers to a section by name.
"""
import argparse
import struct
import sys


def rename(path, old, new):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
            raise SystemExit(f"pe-rename-section.py: error: {path}: not a PE image")
        count, = struct.unpack_from("<H", data, pe + 6)
        opt_size, = struct.unpack_from("<H", data, pe + 20)
        table = pe + 24 + opt_size
        want = old.encode().ljust(8, b"\0")
        for i in range(count):
            at = table + 40 * i
            if bytes(data[at:at + 8]) == want:
                data[at:at + 8] = new.encode().ljust(8, b"\0")
                f.seek(0)
                f.write(data)
                return
        # Nothing to rename: an image without read-only data.


def main():
    parser = argparse.ArgumentParser(prog="pe-rename-section.py", description=__doc__.splitlines()[0])
    parser.add_argument("path", metavar="FILE", help="the linked PE image, changed in place")
    parser.add_argument("old", metavar="OLD", help="the section's name now")
    parser.add_argument("new", metavar="NEW", help="its new name, at most 8 characters")
    args = parser.parse_args()
    if len(args.new.encode()) > 8:
        parser.error("NEW has more than 8 characters")
    try:
        rename(args.path, args.old, args.new)
    except OSError as failure:
        print(f"pe-rename-section.py: error: {args.path}: {failure.strerror}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

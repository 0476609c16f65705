#!/usr/bin/env python3
"""Renames one section of a linked PE image in place: pe-rename-section.py FILE OLD NEW.

lld-link keeps its read-only data section, named .rdata, between .text and
.data; merging it into a section of another name would move it behind .data.
Renaming the header afterwards keeps the order .text, .rodata, .data. Only
the 8-byte name field changes; nothing refers to a section by name.
"""
import struct
import sys


def rename(path, old, new):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[:2] != b"MZ" or data[pe:pe + 4] != b"PE\0\0":
            raise SystemExit(f"{path}: not a PE image")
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


if __name__ == "__main__":
    if len(sys.argv) != 4 or len(sys.argv[3]) > 8:
        raise SystemExit("usage: pe-rename-section.py FILE OLD NEW (NEW at most 8 characters)")
    rename(*sys.argv[1:])

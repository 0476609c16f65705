#!/usr/bin/env python3
"""Writes the decoder's differential corpus: one candidate encoding per slot.

usage: make-corpus.py MODE OUTPUT    (MODE 64 or 32)

Each slot is SLOT bytes: the candidate, then 0x90 filler. The filler gives
displacements and immediates their bytes (negative ones, which checks sign
extension) and decodes as one-byte instructions that resynchronise every
disassembler at the next slot. The candidates cover every opcode of the
primary, 0f, 0f 38 and 0f 3a maps under the usual prefixes and ModRM forms,
and VEX, EVEX and XOP encodings of the maps those prefixes reach.
"""
import sys

SLOT = 20


def candidates(mode):
    legacy_prefixes = [[], [0x66], [0xf2], [0xf3], [0x67], [0xf3, 0x66], [0x66, 0xf3], [0x2e], [0xf0]]
    if mode == 64:
        legacy_prefixes += [[0x48], [0x66, 0x48]]
    forms = [[0x00], [0x05], [0x04, 0x25], [0x44, 0x24], [0x84, 0x24], [0xc0]]
    group_forms = forms + [[r << 3] for r in range(1, 8)] + [[0xc0 | r << 3] for r in range(1, 8)]
    maps = [([], group_forms), ([0x0f], group_forms), ([0x0f, 0x38], forms), ([0x0f, 0x3a], forms)]
    for escape, map_forms in maps:
        for op in range(256):
            if not escape and op == 0x0f:
                continue
            if escape == [0x0f] and op in (0x38, 0x3a):
                continue
            for p in legacy_prefixes:
                for f in map_forms:
                    yield p + escape + [op] + f
    vex_forms = [[0x00], [0x05], [0x44, 0x24], [0xc0], [0x04, 0x25]]
    # In 32-bit code the byte after c4/c5/62/8f needs bits 7:6 set to be a
    # prefix; R, X, B (and R') are written inverted, so 1s are the normal form.
    for pp in range(4):
        for l in range(2):
            for op in range(256):
                for f in vex_forms:
                    yield [0xc5, 0xf8 | l << 2 | pp, op] + f
    for m in (1, 2, 3):
        for w in range(2):
            for pp in range(4):
                for l in range(2):
                    for op in range(256):
                        for f in vex_forms:
                            yield [0xc4, 0xe0 | m, w << 7 | 0x78 | l << 2 | pp, op] + f
    for m in (1, 2, 3, 5, 6):
        for w in range(2):
            for pp in range(4):
                for op in range(256):
                    for f in [[0x00], [0x44, 0x24], [0xc0], [0x05]]:
                        yield [0x62, 0xf0 | m, w << 7 | 0x7c | pp, 0x48, op] + f
    for m in (8, 9, 10):
        for w in range(2):
            for l in range(2):
                for op in range(256):
                    for f in [[0x00], [0x44, 0x24], [0xc0], [0x05]]:
                        yield [0x8f, 0xe0 | m, w << 7 | 0x78 | l << 2, op] + f


def main(argv):
    if len(argv) != 3 or argv[1] not in ("64", "32"):
        sys.stderr.write(__doc__)
        return 2
    out = bytearray()
    for c in candidates(int(argv[1])):
        out += bytes(c) + b"\x90" * (SLOT - len(c))
    with open(argv[2], "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

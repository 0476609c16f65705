#!/usr/bin/env python3
"""Writes the decoder's differential corpus: one candidate encoding per slot.

usage: make-corpus.py MODE OUTPUT [random]    (MODE 64 or 32)

Each slot is SLOT bytes: the candidate, then 0x90 filler. The filler gives
displacements and immediates their bytes (negative ones, which checks sign
extension) and decodes as one-byte instructions that resynchronise every
disassembler at the next slot. The candidates cover every opcode of the
primary, 0f, 0f 38 and 0f 3a maps under the usual prefixes and ModRM forms,
and VEX, EVEX and XOP encodings of the maps those prefixes reach.

With "random", the candidates are random byte strings instead (a fixed seed,
so every run writes the same corpus): half of them wholly random, half a run
of prefix bytes (legacy, REX, VEX, EVEX, XOP) before random bytes, so that
the prefix rules meet every opcode. Each fills the 15 bytes an instruction
can take; the filler still follows.
"""
import random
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


RANDOM_SLOTS = 100000
PREFIX_BYTES = [0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x36, 0x3e, 0x26, 0x64, 0x65]
REX_BYTES = list(range(0x40, 0x50))


def random_candidates(mode):
    rng = random.Random(0x5eed0000 + mode)
    for i in range(RANDOM_SLOTS):
        if i % 2 == 0:
            yield [rng.randrange(256) for _ in range(15)]
            continue
        head = []
        for _ in range(rng.randrange(1, 5)):
            choice = rng.randrange(10)
            if choice < 6:
                head.append(rng.choice(PREFIX_BYTES))
            elif choice < 8 and mode == 64:
                head.append(rng.choice(REX_BYTES))
            elif choice < 9:
                head.append(0x0f)
            else:
                head.append(rng.choice([0xc4, 0xc5, 0x62, 0x8f]))
        yield (head + [rng.randrange(256) for _ in range(15)])[:15]


def main(argv):
    if len(argv) not in (3, 4) or argv[1] not in ("64", "32") or (len(argv) == 4 and argv[3] != "random"):
        sys.stderr.write(__doc__)
        return 2
    out = bytearray()
    source = random_candidates if len(argv) == 4 else candidates
    for c in source(int(argv[1])):
        out += bytes(c) + b"\x90" * (SLOT - len(c))
    with open(argv[2], "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

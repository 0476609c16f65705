#!/usr/bin/env python3
"""Checks the instruction decoder's lengths against two disassemblers.

usage: check-decoder-corpus.py INSN-DUMP OBJDUMP LLVM-OBJCOPY LLVM-OBJDUMP ALLOWLIST WORKDIR

For 64-bit and 32-bit code it writes two corpora (make-corpus.py: one over
the opcode maps, one of random byte strings from a fixed seed), has GNU
objdump and llvm-objdump disassemble it, and compares the length of each
slot's first instruction with the decoder's. A slot counts when both
disassemblers decode it to the same length; a slot where the decoder differs
fails the check unless an allowlist entry (mode, a regular expression over
the slot's bytes in hex, reason) covers it. Slots that neither disassembler knows, or where they disagree, are
counted and listed in WORKDIR for review.
"""
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
SLOT = 20

GNU_LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+)\t(.*)$")
LLVM_LINE = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")


def gnu_lengths(objdump, corpus, mode):
    arch = "i386:x86-64" if mode == 64 else "i386"
    out = subprocess.run([objdump, "-D", "-b", "binary", "-m", arch, "--insn-width=15", corpus],
                         check=True, capture_output=True, text=True).stdout
    starts = {}
    prev = None
    for line in out.splitlines():
        m = GNU_LINE.match(line)
        if not m:
            continue
        addr = int(m.group(1), 16)
        if prev is not None:
            starts[prev[0]] = (addr - prev[0], prev[1])
        prev = (addr, "bad" in m.group(3) and "(bad)" in m.group(3))
    return starts


def llvm_lengths(objcopy, objdump, corpus, mode, name, work):
    obj = os.path.join(work, "corpus%s.o" % name)
    fmt = "elf64-x86-64" if mode == 64 else "elf32-i386"
    subprocess.run([objcopy, "-I", "binary", "-O", fmt, "--rename-section=.data=.text,code", corpus, obj],
                   check=True)
    out = subprocess.run([objdump, "-d", "--no-show-raw-insn", obj], check=True, capture_output=True,
                         text=True).stdout
    starts = {}
    prev = None
    for line in out.splitlines():
        m = LLVM_LINE.match(line)
        if not m or not line.startswith(" "):
            continue
        addr = int(m.group(1), 16)
        if prev is not None:
            starts[prev[0]] = (addr - prev[0], prev[1])
        prev = (addr, "<unknown>" in m.group(2))
    return starts


def load_allowlist(path):
    entries = []
    for lineno, raw in enumerate(open(path), 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        mode, _, rest = line.partition(" ")
        pattern, sep, reason = rest.partition(" : ")
        if mode not in ("64", "32", "all") or not sep or not reason.strip():
            raise SystemExit("%s:%d: want 'MODE REGEX : reason'" % (path, lineno))
        try:
            regex = re.compile(pattern.strip())
        except re.error as e:
            raise SystemExit("%s:%d: %s" % (path, lineno, e))
        entries.append((mode, regex, reason.strip(), [0]))
    return entries


def allowed(entries, mode, text):
    for e in entries:
        if e[0] in ("all", str(mode)) and e[1].match(text):
            e[3][0] += 1
            return True
    return False


def main(argv):
    if len(argv) != 7:
        sys.stderr.write(__doc__)
        return 2
    dump, objdump, objcopy, llvm_objdump, allowlist, work = argv[1:]
    os.makedirs(work, exist_ok=True)
    entries = load_allowlist(allowlist)
    failures = 0
    for mode, kind in ((64, "map"), (32, "map"), (64, "random"), (32, "random")):
        name = "%d%s" % (mode, "" if kind == "map" else "-random")
        corpus = os.path.join(work, "corpus%s.bin" % name)
        extra = [] if kind == "map" else ["random"]
        subprocess.run([sys.executable, os.path.join(HERE, "make-corpus.py"), str(mode), corpus] + extra,
                       check=True)
        data = open(corpus, "rb").read()
        ours = subprocess.run([dump, corpus, str(SLOT), str(mode)], check=True, capture_output=True,
                              text=True).stdout.split()
        gnu = gnu_lengths(objdump, corpus, mode)
        llvm = llvm_lengths(objcopy, llvm_objdump, corpus, mode, name, work)
        counts = dict(compared=0, agree=0, allowed=0, differ=0, unknown=0, oracles_disagree=0)
        review = open(os.path.join(work, "review%s.txt" % name), "w")
        differ = open(os.path.join(work, "differ%s.txt" % name), "w")
        for i, mine in enumerate(ours):
            off = i * SLOT
            slot = data[off:off + SLOT]
            text = " ".join("%02x" % b for b in slot.rstrip(b"\x90")[:15]) or "90"
            g, l = gnu.get(off), llvm.get(off)
            g_ok = g is not None and not g[1]
            l_ok = l is not None and not l[1]
            if not g_ok and not l_ok:
                counts["unknown"] += 1
                review.write("unknown  %s  ours=%s\n" % (text, mine))
                continue
            if not (g_ok and l_ok) or g[0] != l[0]:
                counts["oracles_disagree"] += 1
                review.write("disagree %s  gnu=%s llvm=%s ours=%s\n" % (
                    text, g[0] if g_ok else "bad", l[0] if l_ok else "bad", mine))
                continue
            counts["compared"] += 1
            if mine == str(g[0]):
                counts["agree"] += 1
            elif allowed(entries, mode, text):
                counts["allowed"] += 1
            else:
                counts["differ"] += 1
                differ.write("%s  ref=%d ours=%s\n" % (text, g[0], mine))
        review.close()
        differ.close()
        print("%d-bit %s: %s" % (mode, kind, " ".join("%s=%d" % kv for kv in counts.items())))
        failures += counts["differ"]
    for mode, pattern, reason, used in entries:
        if not used[0]:
            print("allowlist entry never used: %s: %s" % (mode, reason))
            failures += 1
    if failures:
        print("decoder differs from both disassemblers: see %s/differ*.txt" % work)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

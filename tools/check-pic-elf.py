#!/usr/bin/env python3
"""Fails when a linked kernel-image ELF needs any relocation at load time.

The kernel image's PE header carries no relocation directory, so every
reference inside it must be PC-relative. The image is linked with
--emit-relocs; this check reads every relocation that applies to an
allocated section and refuses absolute types, and refuses any dynamic
relocation table outright.
"""
import argparse
import os
import struct
import sys

SHT_RELA, SHT_REL, SHT_DYNAMIC = 4, 9, 6
SHF_ALLOC = 0x2
PT_DYNAMIC = 2
DT_NULL, DT_RELA, DT_RELASZ, DT_REL, DT_RELSZ, DT_TEXTREL, DT_JMPREL, DT_PLTRELSZ = 0, 7, 8, 17, 18, 22, 23, 2

# PC-relative x86-64 relocation types, resolved at link time for good.
PC_RELATIVE = {
    0: "R_X86_64_NONE",
    2: "R_X86_64_PC32",
    4: "R_X86_64_PLT32",
    13: "R_X86_64_PC16",
    15: "R_X86_64_PC8",
    24: "R_X86_64_PC64",
}
NAMES = {1: "R_X86_64_64", 8: "R_X86_64_RELATIVE", 9: "R_X86_64_GOTPCREL", 10: "R_X86_64_32",
         11: "R_X86_64_32S", 12: "R_X86_64_16", 14: "R_X86_64_8", 6: "R_X86_64_GLOB_DAT",
         7: "R_X86_64_JUMP_SLOT", 41: "R_X86_64_GOTPCRELX", 42: "R_X86_64_REX_GOTPCRELX"}


def check(data):
    problems = []
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        return ["not a little-endian ELF64 file"]
    (e_phoff, e_shoff) = struct.unpack_from("<QQ", data, 0x20)
    (e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx) = struct.unpack_from("<HHHHH", data, 0x36)
    sections = []
    for i in range(e_shnum):
        sections.append(struct.unpack_from("<IIQQQQIIQQ", data, e_shoff + i * e_shentsize))
    strtab = sections[e_shstrndx] if e_shstrndx < len(sections) else None

    def name(sec):
        if strtab is None:
            return "?"
        off = strtab[4] + sec[0]
        return data[off:data.index(b"\0", off)].decode(errors="replace")

    for i in range(e_phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", data, e_phoff + i * e_phentsize)
        if p_type == PT_DYNAMIC:
            for j in range(0, p_filesz, 16):
                tag, val = struct.unpack_from("<qQ", data, p_offset + j)
                if tag == DT_NULL:
                    break
                if tag in (DT_RELASZ, DT_RELSZ, DT_PLTRELSZ) and val:
                    problems.append(f"dynamic relocation table of {val} bytes")
                if tag == DT_TEXTREL:
                    problems.append("text relocations")

    for sec in sections:
        sh_type, sh_flags, sh_offset, sh_size, sh_link, sh_info, sh_entsize = (
            sec[1], sec[2], sec[4], sec[5], sec[6], sec[7], sec[9])
        if sh_type not in (SHT_RELA, SHT_REL) or sh_size == 0:
            continue
        if sh_info == 0 or sh_flags & SHF_ALLOC:
            problems.append(f"dynamic relocation section {name(sec)} ({sh_size} bytes)")
            continue
        target = sections[sh_info]
        if not target[2] & SHF_ALLOC:
            continue  # debug information
        entsize = sh_entsize or (24 if sh_type == SHT_RELA else 16)
        for off in range(sh_offset, sh_offset + sh_size, entsize):
            r_offset, r_info = struct.unpack_from("<QQ", data, off)
            rtype = r_info & 0xffffffff
            if rtype not in PC_RELATIVE:
                problems.append(f"{NAMES.get(rtype, 'type %d' % rtype)} at {name(target)}+0x{r_offset:x}")
    return problems


def main():
    parser = argparse.ArgumentParser(prog="check-pic-elf.py", description=__doc__.splitlines()[0])
    parser.add_argument("--delete-on-failure", action="store_true",
                        help="delete the file when it fails the check, so that the build does not keep it")
    parser.add_argument("path", metavar="FILE.elf", help="the linked ELF image to check")
    args = parser.parse_args()
    try:
        with open(args.path, "rb") as f:
            problems = check(f.read())
    except OSError as failure:
        print(f"check-pic-elf.py: error: {args.path}: {failure.strerror}", file=sys.stderr)
        return 1
    if not problems:
        return 0
    print(f"{args.path}: not position-independent, {len(problems)} load-time relocation(s):", file=sys.stderr)
    for p in problems[:20]:
        print(f"  {p}", file=sys.stderr)
    if args.delete_on_failure:
        os.unlink(args.path)
    return 1


if __name__ == "__main__":
    sys.exit(main())

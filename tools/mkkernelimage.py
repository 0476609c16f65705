#!/usr/bin/env python3
"""Builds the kernel image: the compressed kernel payload, then the image file.

    mkkernelimage.py payload --kernel KERNEL.elf --out-dir DIR --verify-tool TOOL
                             [--zstd zstd] [--level 19]
        Turns a kernel ELF linked with --emit-relocs into the decoded payload
        (the stripped ELF, a zero word, the 64-bit relocation list, a zero
        word, the 32-bit relocation list), compresses it into one zstd frame
        (content checksum, no content size, window at most 2^27) followed by
        its length as a 4-byte little-endian value, has TOOL decode it with
        the image's own decoder, and writes into DIR:
          payload.bin   the decoded payload
          payload.zst   the compressed payload (frame and length)
          payload.S     the payload and the build constants, to link in
          payload.json  what the image step and the tests need to know
        A kernel that breaks the payload rules is refused with a message.

    mkkernelimage.py image --elf KERNEL-IMAGE.elf --payload-info DIR/payload.json
                           --kernel-version TEXT --out FILE.efi
        Lays the linked kernel image out as a file (every section's address is
        its file offset), checks the layout rules, fills in every header field
        the build derives (PE/COFF sizes, entry point and section table, the
        .compat entry, the setup header) and writes FILE.efi.
"""
import argparse
import json
import os
import struct
import subprocess
import sys

KERNEL_LINK_PHYSICAL = 0x1000000
KERNEL_VIRTUAL_OFFSET = 0xFFFFFFFF80000000
RELOCATION_BIAS = 0x7F000000
SEGMENT_ALIGNMENT = 0x200000
PAGE = 0x1000
MAX_NEEDED = 0x3F000000
MAX_WINDOW_LOG = 27
STACK_BYTES = 0x4000
PAGE_TABLE_PAGES = 33

PT_LOAD, PF_X, PF_W = 1, 1, 2
PROGRAM_HEADER_SIZE = 56
SHT_SYMTAB, SHT_RELA, SHT_NOBITS, SHT_REL = 2, 4, 8, 9
SHF_ALLOC = 2
SHN_UNDEF, SHN_ABS = 0, 0xFFF1

R_NAMES = {
    0: "R_X86_64_NONE", 1: "R_X86_64_64", 2: "R_X86_64_PC32", 3: "R_X86_64_GOT32", 4: "R_X86_64_PLT32",
    5: "R_X86_64_COPY", 6: "R_X86_64_GLOB_DAT", 7: "R_X86_64_JUMP_SLOT", 8: "R_X86_64_RELATIVE",
    9: "R_X86_64_GOTPCREL", 10: "R_X86_64_32", 11: "R_X86_64_32S", 12: "R_X86_64_16", 13: "R_X86_64_PC16",
    14: "R_X86_64_8", 15: "R_X86_64_PC8", 16: "R_X86_64_DTPMOD64", 17: "R_X86_64_DTPOFF64",
    18: "R_X86_64_TPOFF64", 19: "R_X86_64_TLSGD", 20: "R_X86_64_TLSLD", 21: "R_X86_64_DTPOFF32",
    22: "R_X86_64_GOTTPOFF", 23: "R_X86_64_TPOFF32", 24: "R_X86_64_PC64", 25: "R_X86_64_GOTOFF64",
    26: "R_X86_64_GOTPC32", 32: "R_X86_64_SIZE32", 33: "R_X86_64_SIZE64", 41: "R_X86_64_GOTPCRELX",
    42: "R_X86_64_REX_GOTPCRELX",
}
ABSOLUTE_64 = {1}
ABSOLUTE_32 = {10, 11}
PC_RELATIVE = {2, 4, 13, 15, 24}
POSITION_FREE = {0, 32, 33}


class Refused(Exception):
    pass


def round_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


# ---- ELF reading -------------------------------------------------------------

class Elf:
    def __init__(self, data, path):
        self.data = data
        self.path = path
        if len(data) < 64 or data[:4] != b"\x7fELF":
            raise Refused(f"{path}: not an ELF file")
        if data[4] != 2 or data[5] != 1:
            raise Refused(f"{path}: not a little-endian 64-bit ELF file")
        (self.e_type, self.e_machine, _, self.e_entry, self.e_phoff, self.e_shoff, _, _,
         self.e_phentsize, self.e_phnum, self.e_shentsize, self.e_shnum, self.e_shstrndx) = struct.unpack_from(
            "<HHIQQQIHHHHHH", data, 16)
        if self.e_phoff + self.e_phnum * self.e_phentsize > len(data):
            raise Refused(f"{path}: program headers lie outside the file")
        self.segments = []
        for i in range(self.e_phnum):
            fields = struct.unpack_from("<IIQQQQQQ", data, self.e_phoff + i * self.e_phentsize)
            self.segments.append(dict(zip(
                ("type", "flags", "offset", "vaddr", "paddr", "filesz", "memsz", "align"), fields)))
        self.sections = []
        for i in range(self.e_shnum if self.e_shoff else 0):
            fields = struct.unpack_from("<IIQQQQIIQQ", data, self.e_shoff + i * self.e_shentsize)
            self.sections.append(dict(zip(
                ("name_offset", "type", "flags", "addr", "offset", "size", "link", "info", "addralign",
                 "entsize"), fields)))
        names = self.sections[self.e_shstrndx] if self.sections else None
        for section in self.sections:
            section["name"] = self.string(names, section["name_offset"]) if names else ""
        self.symbols = []
        for section in self.sections:
            if section["type"] == SHT_SYMTAB:
                strings = self.sections[section["link"]]
                for off in range(section["offset"], section["offset"] + section["size"], 24):
                    st_name, st_info, st_other, st_shndx, st_value, st_size = struct.unpack_from(
                        "<IBBHQQ", data, off)
                    self.symbols.append({"name": self.string(strings, st_name), "shndx": st_shndx,
                                         "value": st_value, "size": st_size, "bind": st_info >> 4,
                                         "type": st_info & 0xF})

    def string(self, table, offset):
        start = table["offset"] + offset
        return self.data[start:self.data.index(b"\0", start)].decode(errors="replace")

    def symbol(self, name):
        """Value of a defined symbol (globals win over locals of the same name)."""
        found = [s for s in self.symbols if s["name"] == name and s["shndx"] != SHN_UNDEF]
        if not found:
            return None
        found.sort(key=lambda s: s["bind"] == 0)
        return found[0]["value"]


# ---- the payload ---------------------------------------------------------------

def load_segments(elf):
    loads = [s for s in elf.segments if s["type"] == PT_LOAD]
    if not loads:
        raise Refused(f"{elf.path}: no LOAD segment")
    for n, seg in enumerate(loads):
        what = f"{elf.path}: LOAD segment {n} (physical 0x{seg['paddr']:x})"
        if seg["align"] % SEGMENT_ALIGNMENT:
            raise Refused(f"{what}: alignment 0x{seg['align']:x} is not a multiple of 2 MiB "
                          "(link with -z max-page-size=0x200000)")
        if seg["paddr"] < KERNEL_LINK_PHYSICAL:
            raise Refused(f"{what}: lies below the link address 0x{KERNEL_LINK_PHYSICAL:x}")
        if (seg["vaddr"] - seg["paddr"]) & 0xFFFFFFFFFFFFFFFF != KERNEL_VIRTUAL_OFFSET:
            raise Refused(f"{what}: virtual address 0x{seg['vaddr']:x} is not the physical address plus "
                          f"0x{KERNEL_VIRTUAL_OFFSET:x}")
        if seg["filesz"] > seg["memsz"] or seg["offset"] + seg["filesz"] > len(elf.data):
            raise Refused(f"{what}: file size exceeds its memory size or the file")
    first = min(seg["paddr"] for seg in loads)
    if first != KERNEL_LINK_PHYSICAL:
        raise Refused(f"{elf.path}: the first LOAD segment starts at physical 0x{first:x}, "
                      f"not at 0x{KERNEL_LINK_PHYSICAL:x}")
    return loads


def check_kernel_header(elf):
    if elf.e_machine != 62:
        raise Refused(f"{elf.path}: not an x86-64 ELF file (machine {elf.e_machine})")
    if elf.e_type != 2:
        raise Refused(f"{elf.path}: not an executable (type {elf.e_type})")


def code_spans(elf, loads):
    """The primary code range starts at the placed kernel's first byte and ends
    with the first executable segment; the secondary one is the next
    executable segment (the primary one again when there is none)."""
    code = sorted((s for s in loads if s["flags"] & PF_X), key=lambda s: s["paddr"])
    if not code:
        raise Refused(f"{elf.path}: no executable LOAD segment")
    if len(code) > 2:
        raise Refused(f"{elf.path}: {len(code)} executable LOAD segments; the image protects at most two code ranges")
    primary = (0, code[0]["paddr"] + code[0]["memsz"] - KERNEL_LINK_PHYSICAL)
    secondary = (code[1]["paddr"] - KERNEL_LINK_PHYSICAL, code[1]["memsz"]) if len(code) == 2 else primary
    for start, length in (primary, secondary):
        low, high = start // PAGE * PAGE, round_up(start + length, PAGE)
        for seg in loads:
            if seg["flags"] & PF_W:
                s_low = seg["paddr"] - KERNEL_LINK_PHYSICAL
                if s_low < high and s_low + seg["memsz"] > low:
                    raise Refused(f"{elf.path}: writable segment at physical 0x{seg['paddr']:x} lies inside the "
                                  f"code range 0x{low + KERNEL_LINK_PHYSICAL:x}-0x{high + KERNEL_LINK_PHYSICAL:x} "
                                  "(pages of it are made read-only)")
    return primary, secondary


def field_file_offset(elf, loads, vaddr, width):
    """File offset of a field named by its link-time virtual address; it must lie
    wholly in the file-backed bytes of one LOAD segment."""
    for seg in loads:
        if seg["vaddr"] <= vaddr and vaddr + width <= seg["vaddr"] + seg["filesz"]:
            return seg["offset"] + (vaddr - seg["vaddr"])
    return None


def collect_relocations(elf, loads):
    if not any(s["type"] in (SHT_RELA, SHT_REL) for s in elf.sections):
        raise Refused(f"{elf.path}: no relocation sections (link the kernel with --emit-relocs)")
    symtab = [s for s in elf.sections if s["type"] == SHT_SYMTAB]
    if not symtab:
        raise Refused(f"{elf.path}: no symbol table")
    symtab = symtab[0]
    vmin = min(s["vaddr"] for s in loads)
    vmax = max(s["vaddr"] + s["memsz"] for s in loads)
    list64, list32 = [], []
    for sec in elf.sections:
        if sec["type"] not in (SHT_RELA, SHT_REL):
            continue
        target = elf.sections[sec["info"]] if 0 < sec["info"] < len(elf.sections) else None
        if target is None or not target["flags"] & SHF_ALLOC:
            continue  # debug information and other unloaded data
        if sec["type"] == SHT_REL:
            raise Refused(f"{elf.path}: {sec['name']}: REL relocations are not supported on x86-64")
        for off in range(sec["offset"], sec["offset"] + sec["size"], 24):
            r_offset, r_info, r_addend = struct.unpack_from("<QQq", elf.data, off)
            rtype, rsym = r_info & 0xFFFFFFFF, r_info >> 32
            name = R_NAMES.get(rtype, f"relocation type {rtype}")
            sym_off = symtab["offset"] + rsym * 24
            sym_shndx = struct.unpack_from("<H", elf.data, sym_off + 6)[0] if rsym else SHN_ABS
            absolute_symbol = sym_shndx in (SHN_ABS, SHN_UNDEF)
            where = f"{elf.path}: {name} at 0x{r_offset:x} ({target['name']})"
            if rtype in POSITION_FREE:
                continue
            if rtype in PC_RELATIVE:
                if absolute_symbol:
                    raise Refused(f"{where}: PC-relative reference to an absolute or undefined symbol would "
                                  "break when the kernel moves")
                continue
            if rtype not in ABSOLUTE_64 and rtype not in ABSOLUTE_32:
                raise Refused(f"{where}: this relocation type cannot be listed in the payload")
            if absolute_symbol:
                continue  # a constant: does not move with the kernel
            width = 8 if rtype in ABSOLUTE_64 else 4
            file_off = field_file_offset(elf, loads, r_offset, width)
            if file_off is None:
                raise Refused(f"{where}: the field does not lie in the file-backed part of a LOAD segment")
            if width == 8:
                value = struct.unpack_from("<Q", elf.data, file_off)[0]
            else:
                value = struct.unpack_from("<I", elf.data, file_off)[0]
                value = (value - (1 << 32) if value & 0x80000000 else value) & 0xFFFFFFFFFFFFFFFF
            if not vmin <= value <= vmax:
                raise Refused(f"{where}: holds 0x{value:x}, not an address of the kernel's virtual range "
                              f"0x{vmin:x}-0x{vmax:x} (no absolute references to physical addresses)")
            entry = r_offset & 0xFFFFFFFF
            signed = entry - (1 << 32) if entry & 0x80000000 else entry
            placed = (r_offset - KERNEL_VIRTUAL_OFFSET - KERNEL_LINK_PHYSICAL) & 0xFFFFFFFFFFFFFFFF
            if entry == 0 or signed + RELOCATION_BIAS != placed:
                raise Refused(f"{where}: the field's address cannot be named by a 32-bit entry")
            (list64 if width == 8 else list32).append(entry)
    for values, kind in ((list64, "64-bit"), (list32, "32-bit")):
        if len(set(values)) != len(values):
            raise Refused(f"{elf.path}: two {kind} relocations name the same field")
    return sorted(list64), sorted(list32)


def stripped_elf(elf, loads):
    """The ELF header, the program headers and the segments' file bytes; no
    section headers (nothing after decoding reads them)."""
    end = max([elf.e_phoff + elf.e_phnum * elf.e_phentsize] + [s["offset"] + s["filesz"] for s in loads])
    image = bytearray(elf.data[:end])
    struct.pack_into("<Q", image, 0x28, 0)         # e_shoff
    struct.pack_into("<HHH", image, 0x3A, 0, 0, 0)  # e_shentsize, e_shnum, e_shstrndx
    image += b"\0" * (round_up(len(image), 4) - len(image))
    return bytes(image)


def walk_relocation_tail(decoded):
    """The decoder's walk: from the last word down, the 32-bit list up to its
    zero word, then the 64-bit list up to its zero word."""
    at = len(decoded) - 4
    lists = []
    for _ in range(2):
        entries = []
        while True:
            if at < 0:
                raise Refused("internal: relocation tail without its terminators")
            (value,) = struct.unpack_from("<I", decoded, at)
            at -= 4
            if value == 0:
                break
            entries.append(value)
        lists.append(sorted(entries))
    return lists[1], lists[0], at + 4


def check_placement(elf, loads, tail_start):
    """The decoder moves every LOAD segment, in table order, from its file
    offset to its physical place, then reads the relocation tail: no move may
    overwrite the tail or the source of a later move."""
    moves = []
    for seg in (s for s in elf.segments if s["type"] == PT_LOAD):
        moves.append((seg["offset"], seg["paddr"] - KERNEL_LINK_PHYSICAL, seg["filesz"]))
    for i, (src, dst, size) in enumerate(moves):
        if dst + size > tail_start:
            raise Refused(f"{elf.path}: LOAD segment {i} would be placed over the relocation lists "
                          f"(ends at 0x{dst + size:x}, lists start at 0x{tail_start:x})")
        for later_src, later_dst, later_size in moves[i + 1:]:
            if src != dst and dst < later_src + later_size and later_src < dst + size:
                raise Refused(f"{elf.path}: placing LOAD segment {i} would overwrite a later segment's bytes")


def check_decoded_elf(decoded, tail_start):
    """The decoder places the kernel by the decoded ELF's own fields, which it
    does not check: its 56-byte program headers and every LOAD segment's
    bytes and destination must lie inside the decoded ELF (before the
    relocation lists)."""
    if tail_start < 64 or decoded[:4] != b"\x7fELF":
        raise Refused("decoded payload: no ELF header before the relocation lists")
    phoff, = struct.unpack_from("<Q", decoded, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", decoded, 0x36)
    if phentsize != PROGRAM_HEADER_SIZE:
        raise Refused(f"decoded payload: program headers of {phentsize} bytes, not the {PROGRAM_HEADER_SIZE} "
                      "the decoder reads")
    if phoff + phnum * PROGRAM_HEADER_SIZE > tail_start:
        raise Refused(f"decoded payload: program headers at 0x{phoff:x} lie outside the decoded ELF "
                      f"(0x{tail_start:x} bytes)")
    for i in range(phnum):
        p_type, _, offset, _, paddr, filesz = struct.unpack_from("<IIQQQQ", decoded, phoff + i * PROGRAM_HEADER_SIZE)
        if p_type != PT_LOAD:
            continue
        if offset + filesz > tail_start:
            raise Refused(f"decoded payload: LOAD segment {i}'s bytes at 0x{offset:x} lie outside the decoded ELF")
        if paddr < KERNEL_LINK_PHYSICAL or paddr - KERNEL_LINK_PHYSICAL + filesz > tail_start:
            raise Refused(f"decoded payload: LOAD segment {i}'s place at physical 0x{paddr:x} lies outside the "
                          "decoded ELF")


def frame_parameters(frame):
    if frame[:4] != b"\x28\xb5\x2f\xfd":
        raise Refused("compressor output is not a zstd frame")
    descriptor = frame[4]
    single_segment = descriptor >> 5 & 1
    content_size_flag = descriptor >> 6
    checksum = descriptor >> 2 & 1
    dictionary = descriptor & 3
    if single_segment or content_size_flag:
        raise Refused("zstd frame carries a content size field")
    if not checksum:
        raise Refused("zstd frame lacks the content checksum")
    if dictionary:
        raise Refused("zstd frame names a dictionary")
    window = frame[5]
    log = 10 + (window >> 3)
    size = (1 << log) + ((1 << log) >> 3) * (window & 7)
    if size > 1 << MAX_WINDOW_LOG:
        raise Refused(f"zstd window of {size} bytes is larger than 2^{MAX_WINDOW_LOG}")
    return log, size


def build_payload(args):
    with open(args.kernel, "rb") as f:
        elf = Elf(f.read(), args.kernel)
    check_kernel_header(elf)
    loads = load_segments(elf)
    entry_segment = [s for s in loads if s["flags"] & PF_X and s["paddr"] <= elf.e_entry < s["paddr"] + s["memsz"]]
    if not entry_segment:
        raise Refused(f"{args.kernel}: entry point 0x{elf.e_entry:x} is not a physical address inside an "
                      "executable LOAD segment")
    primary, secondary = code_spans(elf, loads)
    list64, list32 = collect_relocations(elf, loads)

    body = stripped_elf(elf, loads)
    decoded = body + struct.pack("<I", 0) + b"".join(struct.pack("<I", e) for e in list64)
    decoded += struct.pack("<I", 0) + b"".join(struct.pack("<I", e) for e in list32)
    walked64, walked32, tail_start = walk_relocation_tail(decoded)
    if walked64 != list64 or walked32 != list32 or tail_start != len(body):
        raise Refused("internal: the relocation tail does not read back as written")
    check_placement(elf, loads, tail_start)
    check_decoded_elf(decoded, tail_start)

    span = max(s["paddr"] + s["memsz"] for s in loads) - KERNEL_LINK_PHYSICAL
    initialised_end = max(s["paddr"] + s["filesz"] for s in loads) - KERNEL_LINK_PHYSICAL
    needed = round_up(max(len(decoded), span), SEGMENT_ALIGNMENT)
    if needed > MAX_NEEDED:
        raise Refused(f"{args.kernel}: needs 0x{needed:x} bytes placed, more than 0x{MAX_NEEDED:x}")

    os.makedirs(args.out_dir, exist_ok=True)
    decoded_path = os.path.join(args.out_dir, "payload.bin")
    packed_path = os.path.join(args.out_dir, "payload.zst")
    with open(decoded_path, "wb") as f:
        f.write(decoded)
    frame = subprocess.run([args.zstd, "-q", f"-{args.level}", "--no-content-size", "--check", "-c", decoded_path],
                           check=True, stdout=subprocess.PIPE).stdout
    log, _ = frame_parameters(frame)
    payload = frame + struct.pack("<I", len(decoded))
    with open(packed_path, "wb") as f:
        f.write(payload)

    verified = subprocess.run([args.verify_tool, packed_path, decoded_path], stdout=subprocess.PIPE, text=True)
    if verified.returncode != 0:
        raise Refused(f"the payload does not decode back with the image's decoder: {verified.stdout.strip()}")
    report = dict(line.split("=", 1) for line in verified.stdout.split() if "=" in line)
    if int(report["frame_length"]) != len(frame) or int(report["trailer"]) != len(decoded):
        raise Refused("the payload's frame or trailer does not match what was written")

    info = {
        "kernel": os.path.abspath(args.kernel),
        "packed_length": len(payload),
        "unpacked_length": len(decoded),
        "kernel_image_span": span,
        "relocation_limit": initialised_end - 1,
        "primary_code_span": primary[1],
        "secondary_code_offset": secondary[0],
        "secondary_code_span": secondary[1],
        "entry_offset": elf.e_entry - KERNEL_LINK_PHYSICAL,
        "needed": needed,
        "relocations_64": len(list64),
        "relocations_32": len(list32),
        "window_log": log,
        "decompression_margin": int(report["margin"]),
        "payload": os.path.abspath(packed_path),
        "decoded": os.path.abspath(decoded_path),
    }
    with open(os.path.join(args.out_dir, "payload.json"), "w") as f:
        json.dump(info, f, indent=1, sort_keys=True)
        f.write("\n")
    write_payload_assembly(os.path.join(args.out_dir, "payload.S"), info)


def write_payload_assembly(path, info):
    constants = ["packed_length", "unpacked_length", "kernel_image_span", "relocation_limit",
                 "primary_code_span", "secondary_code_offset", "secondary_code_span"]
    lines = ["/* Generated by mkkernelimage.py: the compressed kernel and the build constants",
             " * the image reads at run time. */",
             '    .section .rodata.payload_constants, "a"', "    .balign 4"]
    for name in constants:
        lines += [f"    .globl {name}", f"    .hidden {name}", f"{name}:", f"    .long 0x{info[name]:x}"]
    lines += ['    .section .payload, "a"', "    .globl compressed_payload", "    .hidden compressed_payload",
              "compressed_payload:", f'    .incbin "{info["payload"]}"', "    .globl compressed_payload_end",
              "    .hidden compressed_payload_end", "compressed_payload_end:", ""]
    with open(path + ".tmp", "w") as f:
        f.write("\n".join(lines))
    os.replace(path + ".tmp", path)


# ---- the image -----------------------------------------------------------------

# Setup-header and PE/COFF fields the build derives (file offsets).
OFF_SETUP_SECTS, OFF_SYSSIZE, OFF_KERNEL_VERSION, OFF_HEAP_END_PTR = 0x1F1, 0x1F4, 0x20E, 0x224
OFF_PAYLOAD_OFFSET, OFF_PAYLOAD_LENGTH, OFF_INIT_SIZE = 0x248, 0x24C, 0x260
OFF_HANDOVER_OFFSET, OFF_KERNEL_INFO_OFFSET = 0x264, 0x268
OFF_SIZE_OF_CODE, OFF_SIZE_OF_INIT_DATA, OFF_ENTRY_POINT, OFF_BASE_OF_CODE = 0x5C, 0x60, 0x68, 0x6C
OFF_SIZE_OF_IMAGE, OFF_SECTION_TABLE = 0x90, 0xF8
SETUP_SECTS_ALLOWED = {7, 15, 23, 31, 39, 47, 55, 63}
STT_SECTION, STT_FILE = 3, 4
# What may lie between the protected-mode image's start and the payload's
# end: the startup head, which runs before decoding only, and the payload.
HEAD_SYMBOLS = {"__pm_start", "protected_mode_start", "halt_32bit", "long_mode_from_32bit", "long_mode_start",
                "cpu_support_check", "compressed_payload", "compressed_payload_end"}


def build_image(args):
    with open(args.payload_info) as f:
        info = json.load(f)
    with open(args.elf, "rb") as f:
        elf = Elf(f.read(), args.elf)
    with open(info["payload"], "rb") as f:
        payload = f.read()

    def sym(name):
        value = elf.symbol(name)
        if value is None:
            raise Refused(f"{args.elf}: symbol {name} is missing")
        return value

    # Flatten: every allocated section's address is its file offset.
    image = bytearray()
    for sec in elf.sections:
        if not sec["flags"] & SHF_ALLOC or sec["type"] == SHT_NOBITS or not sec["size"]:
            continue
        end = sec["addr"] + sec["size"]
        if len(image) < end:
            image += b"\0" * (end - len(image))
        image[sec["addr"]:end] = elf.data[sec["offset"]:sec["offset"] + sec["size"]]

    pm = sym("__pm_start")
    compat = sym("__compat_start")
    data_start = sym("__data_start")
    data_end = sym("__data_init_end")
    bss_start = sym("__bss_start")
    tables = sym("__page_tables_start")
    extent_end = sym("__image_end")
    payload_start = sym("compressed_payload")
    payload_end = sym("compressed_payload_end")
    kernel_info = sym("kernel_info")
    handover32 = sym("handover_entry_32")
    handover64 = sym("handover_entry_64_jump")
    version_text = sym("kernel_version_text")
    version_end = sym("kernel_version_text_end")
    setup_heap = sym("setup_heap_bytes")

    setup_sects = pm // 512 - 1
    problems = []
    if pm % PAGE or setup_sects not in SETUP_SECTS_ALLOWED:
        problems.append(f"protected-mode image at 0x{pm:x}: (setup_sects + 1) x 512 must be a multiple of 4096 "
                        "with setup_sects at most 63")
    if compat != pm - PAGE or compat < 0x2000:
        problems.append(".compat must be the 4 KiB before the protected-mode image, after .setup")
    if sym("protected_mode_start") != pm or sym("long_mode_start") != pm + 0x200:
        problems.append("the 32-bit entry must open the protected-mode image and the 64-bit entry lie at +0x200")
    if handover64 != handover32 + 0x200:
        problems.append("handover_entry_64_jump must lie exactly 0x200 after handover_entry_32")
    if payload[:] != bytes(image[payload_start:payload_end]):
        problems.append("the linked payload differs from payload.zst")
    for sec in elf.sections:
        # Everything but the head that precedes it is read after in-place
        # decoding has overwritten the bytes before the payload's end.
        if sec["flags"] & SHF_ALLOC and sec["size"] and pm <= sec["addr"] < payload_end \
                and sec["name"] not in (".head.text", ".payload"):
            problems.append(f"section {sec['name']} lies before the payload's end")
    for addr in (kernel_info, handover32, sym("pe_image_entry"), sym("compat_pe_entry")):
        if addr < payload_end:
            problems.append(f"0x{addr:x} lies before the payload's end")
    # Object by object: only the startup head's own code may precede the
    # payload's end; the relocated continuation and everything it calls
    # run after decoding.
    if sym("relocated_continuation") < payload_end:
        problems.append("relocated_continuation lies before the payload's end")
    for symbol in elf.symbols:
        if symbol["type"] in (STT_SECTION, STT_FILE) or symbol["shndx"] in (SHN_UNDEF, SHN_ABS) \
                or symbol["shndx"] >= len(elf.sections):
            continue
        if pm <= symbol["value"] < payload_end and symbol["name"] not in HEAD_SYMBOLS \
                and elf.sections[symbol["shndx"]]["flags"] & SHF_ALLOC:
            problems.append(f"{symbol['name'] or '(unnamed)'} (in {elf.sections[symbol['shndx']]['name']}) "
                            "lies before the payload's end")
    if data_start % PAGE or bss_start % PAGE or bss_start < data_end or tables % PAGE or extent_end % PAGE:
        problems.append("data, zero-initialised data and page tables must start on 4 KiB boundaries")
    if extent_end - tables != PAGE_TABLE_PAGES * PAGE:
        problems.append(f"the page-table area must be {PAGE_TABLE_PAGES} pages at the end of the image")
    if not compat > version_text >= 0x1000:
        problems.append("the kernel version text must lie inside .setup")
    for name in ("packed_length", "unpacked_length", "kernel_image_span", "relocation_limit",
                 "primary_code_span", "secondary_code_offset", "secondary_code_span"):
        (stored,) = struct.unpack_from("<I", image, sym(name))
        if stored != info[name]:
            problems.append(f"the image's {name} is 0x{stored:x}, the payload's 0x{info[name]:x}")
    if problems:
        raise Refused(f"{args.elf}: " + "; ".join(problems))

    packed, unpacked, span = info["packed_length"], info["unpacked_length"], info["kernel_image_span"]
    extent = extent_end - pm
    copied = bss_start - pm
    payload_offset = payload_start - pm
    # Room for decoding in place behind the running image, as the boot
    # protocol's init_size promises it; also no less than the kernel's span,
    # and enough that the head's writes to the zero-initialised data at the
    # load address never meet the stack in the copy.
    init_size = max(extent + round_up(max(unpacked + unpacked // 256 + 0x20000 - packed, 0), PAGE), span,
                    2 * extent - copied)
    # The frame is read from the copy at output + init_size - extent; the
    # decoder writes from output upwards and must stay behind the reader.
    frame_end = init_size - extent + payload_offset + packed - 4
    if frame_end - unpacked < info["decompression_margin"]:
        raise Refused(f"in-place decoding margin too small: {frame_end - unpacked} < {info['decompression_margin']}")

    text = args.kernel_version.encode() + b"\0"
    if len(text) > version_end - version_text:
        raise Refused(f"kernel version text longer than {version_end - version_text - 1} bytes")
    image[version_text:version_text + len(text)] = text

    data_raw = round_up(data_end - data_start, 0x200)
    file_end = data_start + data_raw
    if len(image) < file_end:
        image += b"\0" * (file_end - len(image))
    del image[file_end:]

    struct.pack_into("<B", image, OFF_SETUP_SECTS, setup_sects)
    struct.pack_into("<I", image, OFF_SYSSIZE, (file_end - pm) // 16)
    struct.pack_into("<H", image, OFF_KERNEL_VERSION, version_text - 0x200)
    struct.pack_into("<H", image, OFF_HEAP_END_PTR, pm + setup_heap - 0x200)
    struct.pack_into("<II", image, OFF_PAYLOAD_OFFSET, payload_offset, packed)
    struct.pack_into("<III", image, OFF_INIT_SIZE, init_size, handover32 - pm, kernel_info - pm)

    struct.pack_into("<II", image, OFF_SIZE_OF_CODE, data_start - pm, extent_end - data_start)
    struct.pack_into("<II", image, OFF_ENTRY_POINT, sym("pe_image_entry"), pm)
    struct.pack_into("<I", image, OFF_SIZE_OF_IMAGE, extent_end)
    layout = [(".setup", 0x1000, compat - 0x1000, compat - 0x1000),
              (".compat", compat, PAGE, PAGE),
              (".text", pm, data_start - pm, data_start - pm),
              (".data", data_start, extent_end - data_start, data_raw)]
    for n, (name, address, virtual_size, raw_size) in enumerate(layout):
        entry = OFF_SECTION_TABLE + 40 * n
        if image[entry:entry + 8].rstrip(b"\0").decode() != name:
            raise Refused(f"{args.elf}: section table slot {n} is not {name}")
        struct.pack_into("<IIII", image, entry + 8, virtual_size, address, raw_size, address)
    struct.pack_into("<I", image, compat + 4, sym("compat_pe_entry"))

    with open(args.out + ".tmp", "wb") as f:
        f.write(image)
    os.replace(args.out + ".tmp", args.out)


def main():
    parser = argparse.ArgumentParser(prog="mkkernelimage", description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True, metavar="{payload,image}")
    p = sub.add_parser("payload", help="build the compressed kernel payload from a kernel ELF")
    p.add_argument("--kernel", required=True, metavar="KERNEL.elf",
                   help="the kernel, an x86-64 executable ELF linked with --emit-relocs")
    p.add_argument("--out-dir", required=True, metavar="DIR",
                   help="where payload.bin, payload.zst, payload.S and payload.json go")
    p.add_argument("--verify-tool", required=True, metavar="TOOL",
                   help="decodes the payload with the image's own decoder settings (mkkernelimage-verify)")
    p.add_argument("--zstd", default="zstd", metavar="PROGRAM", help="the zstd compressor to run (default: zstd)")
    p.add_argument("--level", type=int, default=19, help="zstd compression level (default: 19)")
    i = sub.add_parser("image", help="lay the linked kernel image out as FILE.efi")
    i.add_argument("--elf", required=True, metavar="KERNEL-IMAGE.elf", help="the linked kernel image")
    i.add_argument("--payload-info", required=True, metavar="DIR/payload.json",
                   help="what the payload step wrote about the payload")
    i.add_argument("--kernel-version", required=True, metavar="TEXT",
                   help="kernel version text stored in the setup area")
    i.add_argument("--out", required=True, metavar="FILE.efi", help="the image file to write")
    args = parser.parse_args()
    try:
        (build_payload if args.command == "payload" else build_image)(args)
    except Refused as refusal:
        print(f"mkkernelimage: error: {refusal}", file=sys.stderr)
        return 1
    except OSError as failure:
        where = f"{failure.filename}: " if failure.filename else ""
        print(f"mkkernelimage: error: {where}{failure.strerror or failure}", file=sys.stderr)
        return 1
    except subprocess.CalledProcessError as failure:
        print(f"mkkernelimage: error: {failure.cmd[0]} failed with status {failure.returncode}", file=sys.stderr)
        return 1
    except (ValueError, KeyError, IndexError, struct.error) as failure:
        # A truncated ELF or a payload.json that is not the payload step's.
        print(f"mkkernelimage: error: malformed input: {failure!r}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

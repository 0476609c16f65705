#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target from real inputs: the built
images, a unified image with every section kind and two profiles, an add-on,
load options in each form a loader passes them, SMBIOS tables behind both
entry points, command lines and numbers, bitmaps of every depth the splash
shows and some it refuses, event logs (one captured from a boot with swtpm),
efifb: options, Apple property reads, SMBIOS records, GPT disks, random-seed
files with the state around them and add-on directories, devicetrees and
.hwids tables as the boot tests build them (tests/boot/payloads.py), the
built kernel image's instructions as objdump splits them, unaccepted-memory
tables with the memory maps they describe, SNP CPUID pages and real-mode
setup command lines.

    make-seeds.py --out DIR --mkunified TOOL --stub STUB.efi --addon ADDON.efi
                  --kernel-image KERNEL.efi --payload PAYLOAD.zst --disk-4096 DISK.img.gz
                  [--event-log LOG] [--objdump OBJDUMP] [--acpi TABLES] [--memory-maps MAPS]

DIR/<target>/ gets one file per seed; the directory is rebuilt each time.
"""
import argparse
import gzip
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

# The boot tests' builders of devicetrees and hardware-ID tables.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "boot"))
import payloads  # noqa: E402


def utf16(text, nul=True):
    return (text + ("\0" if nul else "")).encode("utf-16-le", "surrogatepass")


def load_option(description, file_path, optional_data):
    """An EFI_LOAD_OPTION: attributes, FilePathListLength, description, path, data."""
    return struct.pack("<IH", 1, len(file_path)) + utf16(description) + file_path + optional_data


def file_path_node(path):
    media_file = utf16(path)
    node = struct.pack("<BBH", 4, 4, 4 + len(media_file)) + media_file
    return node + struct.pack("<BBH", 0x7F, 0xFF, 4)


def smbios_structure(type_, handle, formatted, strings):
    header = struct.pack("<BBH", type_, 4 + len(formatted), handle) + formatted
    if not strings:
        return header + b"\0\0"
    return header + b"".join(s.encode() + b"\0" for s in strings) + b"\0"


def smbios_table():
    return (smbios_structure(0, 0, bytes([1, 2, 0, 0xE8, 0, 3]) + bytes(12), ["Vendor", "1.0", "01/01/2026"]) +
            smbios_structure(1, 1, bytes([1, 2, 3, 4]) + bytes(21), ["Maker", "Model", "1.2", "SN"]) +
            smbios_structure(11, 2, bytes([3]), ["io.vostrel.stub.kernel-cmdline-extra=debug quiet", "a=b", "plain"]) +
            smbios_structure(11, 3, bytes([1]), ["second=table"]) +
            smbios_structure(127, 4, b"", []))


def smbios_seed(flags, table):
    """The smbios target's input: flags (bit 0: SMBIOS 3 entry point, bit 1:
    SMBIOS 2 entry point), the two entry points, the structure table. The
    target fills in the table address and size."""
    ep3 = b"_SM3_" + bytes([0, 0x18, 3, 6, 0, 1, 0]) + struct.pack("<IQ", 0, 0)
    ep2 = (b"_SM_" + bytes([0, 0x1F, 2, 8]) + bytes(8) + b"_DMI_" + bytes([0]) + struct.pack("<HIH", 0, 0, 5) +
           bytes([0x28]))
    assert len(ep3) == 0x18 and len(ep2) == 0x1F
    return bytes([flags]) + ep3 + ep2 + table


def bmp_file(width, height, bits, rows, palette=(), dib_size=40, compression=0, masks=None, colours=0,
             gap=b"", height_field=None):
    """A bitmap file as paint programs write it: file header, a DIB header of
    dib_size bytes (masks inside it when it has room), palette (or gap), rows
    bottom-up padded to 4 bytes."""
    dib = struct.pack("<IiiHHIIiiII", dib_size, width, height if height_field is None else height_field, 1, bits,
                      compression, 0, 2835, 2835, colours, 0)
    if masks is not None:
        dib += struct.pack("<4I", *masks)
    dib = (dib + bytes(max(0, dib_size - len(dib))))[:max(dib_size, 40)]
    if dib_size >= 108:
        dib = dib[:56] + b"sRGB"[::-1] + dib[60:]
    colour_table = gap + b"".join(struct.pack("<BBBB", c & 0xFF, c >> 8 & 0xFF, c >> 16 & 0xFF, 0) for c in palette)
    pixels = b"".join(row + bytes(-len(row) % 4) for row in rows)
    offset = 14 + len(dib) + len(colour_table)
    size = offset + len(pixels)
    return b"BM" + struct.pack("<IHHI", size, 0, 0, offset) + dib + colour_table + pixels


def bmp_seeds():
    """Bitmaps of every depth the splash shows, and some it refuses."""
    def gradient(w, h, pixel):
        return [b"".join(pixel(x, y) for x in range(w)) for y in range(h)]

    def packed(w, h, bits):
        rows = []
        for y in range(h):
            value, n, row = 0, 0, bytearray()
            for x in range(w):
                value = value << bits | ((x + y) % (1 << bits))
                n += bits
                if n == 8:
                    row.append(value)
                    value, n = 0, 0
            if n:
                row.append(value << (8 - n))
            rows.append(bytes(row))
        return rows

    grey = [i * 0x010101 for i in range(256)]
    rgb24 = gradient(5, 3, lambda x, y: bytes([x * 50, y * 80, 200]))
    rgb555 = gradient(4, 3, lambda x, y: struct.pack("<H", (x * 7) << 10 | (y * 9) << 5 | 31))
    rgb565 = gradient(4, 3, lambda x, y: struct.pack("<H", (x * 7) << 11 | (y * 20) << 5 | 31))
    argb = gradient(3, 4, lambda x, y: bytes([x * 80, y * 60, 255, (x * 127) & 0xFF]))
    wide = gradient(2, 2, lambda x, y: struct.pack("<I", 3 << 30 | (x * 1000) << 20 | (y * 1000) << 10 | 512))
    accepted = {
        "1bit": bmp_file(9, 3, 1, packed(9, 3, 1), palette=[0x000000, 0xFFFFFF]),
        "4bit": bmp_file(5, 4, 4, packed(5, 4, 4), palette=[i * 0x111111 for i in range(16)]),
        "8bit": bmp_file(7, 2, 8, packed(7, 2, 8), palette=grey),
        "8bit-16-colours": bmp_file(7, 2, 8, [bytes(range(7))] * 2, palette=grey[:16], colours=16),
        "8bit-no-palette": bmp_file(3, 1, 8, [b"\x00\x01\x02"]),
        "24bit": bmp_file(5, 3, 24, rgb24),
        "24bit-1-wide": bmp_file(1, 2, 24, [b"\x10\x20\x30", b"\x40\x50\x60"]),
        "16bit-555": bmp_file(4, 3, 16, rgb555),
        "16bit-565-v4": bmp_file(4, 3, 16, rgb565, dib_size=108, compression=3, masks=(0xF800, 0x7E0, 0x1F, 0)),
        "32bit": bmp_file(3, 4, 32, argb),
        "32bit-alpha-v5": bmp_file(3, 4, 32, argb, dib_size=124, compression=3,
                                   masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)),
        "32bit-alpha-56": bmp_file(3, 4, 32, argb, dib_size=56, compression=3,
                                   masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)),
    }
    refused = {
        "8bit-rle": bmp_file(2, 1, 8, [b"\x02\x01\x00\x01"], palette=grey, compression=1),
        "4bit-rle": bmp_file(2, 1, 4, [b"\x02\x12\x00\x01"], palette=grey[:16], compression=2),
        "2bit": bmp_file(4, 1, 2, [b"\x1b"], palette=grey[:4]),
        "24bit-top-down": bmp_file(5, 3, 24, rgb24, height_field=-3),
        "32bit-10-10-10-2": bmp_file(2, 2, 32, wide, dib_size=124, compression=3,
                                     masks=(0x3FF00000, 0xFFC00, 0x3FF, 0xC0000000)),
        "16bit-565-masks-after-40": bmp_file(4, 3, 16, rgb565, compression=3,
                                             gap=struct.pack("<3I", 0xF800, 0x7E0, 0x1F)),
        "width-0": bmp_file(0, 3, 24, [b""] * 3),
        "height-0": bmp_file(5, 0, 24, []),
        "width-0-many-rows": bmp_file(0, 3, 24, [b""] * 3, height_field=-1),
        "64bit": bmp_file(1, 1, 64, [bytes(8)]),
        "core-header": bmp_file(1, 1, 24, [b"\x01\x02\x03"], dib_size=12),
        "one-row-short": bmp_file(5, 3, 24, rgb24)[:-16],
    }
    return {**accepted, **{"refused-" + k: v for k, v in refused.items()}}


def tcg2_event(pcr, event_type, digests, data):
    """A crypto-agile event (TCG_PCR_EVENT2)."""
    body = struct.pack("<III", pcr, event_type, len(digests))
    for algorithm, digest in digests:
        body += struct.pack("<H", algorithm) + digest
    return body + struct.pack("<I", len(data)) + data


def spec_id_event(algorithms):
    """The TCG 1.2-format first event of a crypto-agile log."""
    data = (b"Spec ID Event03\0" + struct.pack("<IBBBB", 0, 0, 2, 0, 2) + struct.pack("<I", len(algorithms)) +
            b"".join(struct.pack("<HH", a, n) for a, n in algorithms) + b"\0")
    return struct.pack("<II", 0, 3) + bytes(20) + struct.pack("<I", len(data)) + data


def event_log_seed(flags, log, last, final=b""):
    return bytes([flags]) + struct.pack("<II", last, len(final)) + log + final


def event_log_seeds(captured):
    sha1, sha256 = (0x0004, 20), (0x000B, 32)
    first = spec_id_event([sha1, sha256])
    events = [tcg2_event(0, 0x80000008, [(4, bytes(range(20))), (11, bytes(range(32)))], b"firmware volume"),
              tcg2_event(7, 0x800000E0, [(4, b"\x11" * 20), (11, b"\x22" * 32)], b"SecureBoot\0" * 2),
              tcg2_event(4, 0x80000003, [(4, b"\x33" * 20), (11, b"\x44" * 32)], bytes(40)),
              tcg2_event(12, 13, [(4, b"\x55" * 20), (11, b"\x66" * 32)], "kernel command line".encode("utf-16-le"))]
    log = first + b"".join(events)
    last = len(log) - len(events[-1])
    final = struct.pack("<QQ", 1, 2) + events[1] + events[3]
    seeds = {
        "tcg2": event_log_seed(1 | 4, log, last, final),
        "tcg2-no-final": event_log_seed(1, log, last),
        "tcg2-only-spec-id": event_log_seed(1, first, 0),
        "cc": event_log_seed(4, log, last, final),
        "empty": event_log_seed(1 | 8, first, 0),
        "unknown-algorithm": event_log_seed(1, log + tcg2_event(1, 1, [(0x12, bytes(48))], b""), len(log)),
        "sha256-only": event_log_seed(5, spec_id_event([sha256]) + tcg2_event(0, 1, [(11, bytes(32))], b"x"),
                                      len(spec_id_event([sha256])), struct.pack("<QQ", 1, 0)),
    }
    tcg12 = [struct.pack("<II", 0, 8) + bytes(20) + struct.pack("<I", 4) + b"abcd",
             struct.pack("<II", 4, 13) + b"\x77" * 20 + struct.pack("<I", 9) + b"123456789"]
    seeds["tcg12"] = event_log_seed(1 | 2, b"".join(tcg12), len(tcg12[0]))
    if captured:
        with open(captured, "rb") as f:
            raw = f.read()
        at = 0
        # The captured log's last event: walk the crypto-agile events.
        digest_sizes = {4: 20, 11: 32, 12: 48, 13: 64}
        at = 32 + struct.unpack_from("<I", raw, 28)[0]
        last = 0
        while at + 12 <= len(raw):
            count = struct.unpack_from("<I", raw, at + 8)[0]
            p = at + 12
            for _ in range(count):
                p += 2 + digest_sizes[struct.unpack_from("<H", raw, p)[0]]
            end = p + 4 + struct.unpack_from("<I", raw, p)[0]
            if end > len(raw):
                break
            last, at = at, end
        seeds["captured-swtpm"] = event_log_seed(1 | 4, raw[:at], last, struct.pack("<QQ", 1, 0))
    return seeds


def apple_properties_seed(flags, answers, blob):
    return bytes([flags, len(answers)]) + b"".join(struct.pack("<BI", s, n) for s, n in answers) + blob


def smbios_record(type_, formatted, strings):
    """One record as the SMBIOS protocol returns it, without the set's end."""
    return (struct.pack("<BBH", type_, 4 + len(formatted), 0x100) + formatted +
            b"".join(s.encode() + b"\0" for s in strings))


def disk_fragments(image, block_size):
    """A disk image as the gpt target's input: flags, LastBlock, and the
    image's runs of blocks that are not all zeros."""
    blocks = len(image) // block_size
    flags = 1 if block_size == 4096 else 0
    out = bytes([flags]) + struct.pack("<H", blocks - 1)
    lba = 0
    while lba < blocks:
        if not any(image[lba * block_size:(lba + 1) * block_size]):
            lba += 1
            continue
        first = lba
        while lba < blocks and any(image[lba * block_size:(lba + 1) * block_size]) and lba - first < 15:
            lba += 1
        run = image[first * block_size:lba * block_size].rstrip(b"\0")
        out += struct.pack("<HH", first, len(run)) + run
    return out


def gpt_seeds(work, disk_4096):
    """GPT disks partitioned by sgdisk: 512-byte blocks made here, and one
    of 4096-byte blocks (sgdisk takes the block size from the device, so it
    was partitioned once on a loop device of 4096-byte blocks)."""
    seeds = {}
    layouts = {
        "esp-first": ["-n", "1:0:+256K", "-t", "1:ef00", "-n", "2:0:0", "-t", "2:8300"],
        "esp-second": ["-n", "1:0:+128K", "-t", "1:8300", "-n", "2:0:+256K", "-t", "2:ef00"],
        "no-esp": ["-n", "1:0:0", "-t", "1:8300"],
        "esp-of-entry-5-of-8": ["-S", "8", "-n", "5:0:+64K", "-t", "5:ef00"],
    }
    if shutil.which("sgdisk"):
        for name, layout in layouts.items():
            path = os.path.join(work, name + ".img")
            with open(path, "wb") as f:
                f.truncate(1 << 20)
            subprocess.run(["sgdisk", "-a", "8"] + layout + [path], check=True, capture_output=True)
            with open(path, "rb") as f:
                image = f.read()
            seeds["sgdisk-512-" + name] = disk_fragments(image, 512)
            if name == "esp-first":
                # The primary header gone: the backup at the last block.
                damaged = image[:512] + bytes(512) + image[1024:]
                seeds["sgdisk-512-primary-zeroed"] = disk_fragments(damaged, 512)
    else:
        print("make-seeds.py: sgdisk not found, no 512-byte GPT seeds", file=sys.stderr)
    with gzip.open(disk_4096, "rb") as f:
        image = f.read()
    seeds["sgdisk-4096"] = disk_fragments(image, 4096)
    seeds["sgdisk-4096-primary-zeroed"] = disk_fragments(image[:4096] + bytes(4096) + image[8192:], 4096)
    return seeds


def random_seed_input(flags, file_flags, table, token, contents):
    """The random-seed target's input: flags, the old table's size field
    and seed bytes, LoaderSystemToken, the seed file's contents."""
    size_field = len(table) if isinstance(table, bytes) else table
    table_bytes = table if isinstance(table, bytes) else b""
    return bytes([flags, file_flags]) + struct.pack("<HH", size_field, len(token)) + table_bytes + token + contents


def random_seed_seeds():
    rng, secure_boot, old_table, token = 1, 8, 16, 32
    seed_file = hashlib.sha256(b"an earlier boot's seed").digest()
    long_file = b"".join(hashlib.sha256(bytes([i])).digest() for i in range(16))  # 512 bytes
    old = hashlib.sha256(b"the loader's seed").digest()
    tok = hashlib.sha256(b"system token").digest()
    return {
        "rng-32-byte-file": random_seed_input(rng, 0, b"", b"", seed_file),
        "rng-512-byte-file": random_seed_input(rng, 0, b"", b"", long_file),
        "old-table-and-token": random_seed_input(old_table | token, 0, old, tok, long_file),
        "old-table-16-rng": random_seed_input(rng | old_table, 0, old[:16], b"", seed_file),
        "old-table-size-too-large": random_seed_input(rng | old_table, 0, 4096, b"", seed_file),
        "secure-boot-token-only": random_seed_input(secure_boot | token, 0, b"", tok, seed_file),
        "token-only": random_seed_input(token, 0, b"", tok, seed_file),
        "short-token-with-rng": random_seed_input(rng | token, 0, b"", tok[:5], seed_file),
        "rng-fails": random_seed_input(rng | 2 | token, 0, b"", tok, seed_file),
        "no-counter-no-time": random_seed_input(token | 64 | 128, 0, b"", tok, seed_file),
        "file-31-bytes": random_seed_input(rng, 0, b"", b"", seed_file[:31]),
        "file-32768-bytes": random_seed_input(rng, 0, b"", b"", long_file * 64),
        "file-32769-bytes": random_seed_input(rng, 0, b"", b"", long_file * 64 + b"x"),
        "no-file": random_seed_input(rng, 1, b"", b"", b""),
        "write-protected": random_seed_input(rng, 2, b"", b"", seed_file),
        "short-read": random_seed_input(rng, 4, b"", b"", long_file),
        "short-write": random_seed_input(rng, 8, b"", b"", long_file),
        "flush-fails": random_seed_input(rng, 16, b"", b"", long_file),
        "table-refused": random_seed_input(rng | old_table, 128, old, b"", long_file),
    }


def directory_entry(name, directory=False):
    units = name.encode("utf-16-le")
    return bytes([1 if directory else 0]) + struct.pack("<H", len(units) // 2) + units


def addon_names_seeds():
    plain = ["a.addon.efi", "b.addon.efi", "10-x.addon.efi", "9-y.addon.efi", "X.ADDON.EFI", "Upper.Addon.Efi"]
    refused = [(".hidden.addon.efi", False), ("dir.addon.efi", True), ("x.addon.efi.bak", False), ("addon.efi", False),
               (".", True), ("..", True), ("caf\u00e9.addon.efi", False), ("x" * 246 + ".addon.efi", False),
               ("y" * 245 + ".addon.efi", False), ("", False)]
    entries = b"".join(directory_entry(n) for n in plain) + b"".join(directory_entry(n, d) for n, d in refused)
    return {
        "directory": b"6.1.0\0" + bytes([5]) + b"6.1.0" + entries,
        "uname-mismatch": b"6.1.0-1\0" + bytes([5]) + b"6.1.1" + directory_entry("a.addon.efi"),
        "uname-longer-release": b"6.1.0-rc1\0" + bytes([5]) + b"6.1.0",
        "uname-with-nul": b"6.1\0" + bytes([6]) + b"6.1\0zz" + directory_entry("only.addon.efi"),
        "empty-directory": b"\0" + bytes([0]),
    }


def fdt_variant(props, reservations=(), nop=False, child_first=False):
    """A devicetree laid out as the host tests' builder lays it out (header,
    reservation map, structure block, strings block): root properties
    (name, value bytes), a "cpus" child before them when child_first, NOPs
    around the properties when nop."""
    fdt_nop = 4
    strings, names = b"", {}
    words = struct.pack(">II", payloads.FDT_BEGIN_NODE, 0)
    child = struct.pack(">I", payloads.FDT_BEGIN_NODE) + b"cpus\0\0\0\0" + struct.pack(">I", payloads.FDT_END_NODE)
    if child_first:
        words += child
    for name, value in props:
        if name not in names:
            names[name] = len(strings)
            strings += name.encode() + b"\0"
        if nop:
            words += struct.pack(">I", fdt_nop)
        words += struct.pack(">III", payloads.FDT_PROP, len(value), names[name]) + value + bytes(-len(value) % 4)
    if not child_first:
        words += child
    words += struct.pack(">II", payloads.FDT_END_NODE, payloads.FDT_END)
    rsvmap = b"".join(struct.pack(">QQ", a, n) for a, n in reservations) + bytes(16)
    off_struct = 40 + len(rsvmap)
    off_strings = off_struct + len(words)
    total = off_strings + len(strings)
    header = struct.pack(">10I", 0xd00dfeed, total, off_struct, off_strings, 40, 17, 16, 0, len(strings), len(words))
    return header + rsvmap + words + strings


def devicetree_seeds():
    seeds = {
        "board": payloads.fdt("vendor,board"),
        "no-compatible": payloads.fdt(None),
        "two-strings": fdt_variant([("compatible", b"board-a\0soc-b\0")]),
        "reservations": fdt_variant([("compatible", b"vendor,board\0")], reservations=[(0x1000, 0x2000)] * 2),
        "nops": fdt_variant([("model", b"m\0"), ("compatible", b"vendor,board\0")], nop=True),
        "after-child": fdt_variant([("compatible", b"vendor,board\0")], child_first=True),
        "unterminated": fdt_variant([("compatible", b"vendor,board")]),
        "header-only": b"\xd0\x0d\xfe\xed" + bytes(36),
    }
    # The refused blobs of the boot tests: 64 bytes that claim 1 MiB, and a
    # whole blob without its magic.
    seeds["truncated"] = struct.pack(">II", 0xd00dfeed, 1 << 20) + bytes(56)
    seeds["no-magic"] = bytes(4) + payloads.fdt("vendor,no-magic")[4:]
    return seeds


def hwids_seeds():
    """The hwids target's inputs: a byte that says which entries the CHIDs
    match, then a .hwids table as the boot tests build one."""
    machine = dict(manufacturer="ACME", family="Rocket", product="P1", sku="S1", baseboard_manufacturer="BB",
                   baseboard_product="BP")
    tests_table = payloads.hwids([(payloads.chid(t, **machine), c) for t, c in ((11, "vendor,b"), (3, "vendor,a"))])
    # Empty SMBIOS fields, as the target's firmware has none.
    empty_table = payloads.hwids([(payloads.chid(t), "vendor,board") for t in (3, 11)])
    bad_descriptor = tests_table[:28] + struct.pack("<I", 5) + tests_table[32:]
    return {
        "boot-tests-none": b"\x00" + tests_table,
        "boot-tests-first": b"\x01" + tests_table,
        "boot-tests-all": b"\xff" + tests_table,
        "empty-fields": b"\x00" + empty_table,
        "bad-descriptor": b"\x03" + bad_descriptor,
        "one-entry-exactly": b"\x01" + tests_table[:28],
        "no-strings": b"\x01" + tests_table[:56],
        "zero": b"\x00" + bytes(28),
    }


def instruction_seeds(objdump, image):
    """The kernel image's instructions as objdump splits them, each with the
    bytes that follow it (the decoder's window is 15 bytes): at most two of
    each mnemonic, in 64-bit code (mode byte 1; the target decodes every
    input in both modes)."""
    out = subprocess.run([objdump, "-d", image], check=True, capture_output=True, text=True).stdout
    instructions = []
    for line in out.splitlines():
        fields = line.split("\t")
        if len(fields) < 2 or not fields[0].strip().endswith(":"):
            continue
        try:
            code = bytes.fromhex(fields[1].strip())
        except ValueError:
            continue
        mnemonic = fields[2].split()[0] if len(fields) > 2 and fields[2].split() else ""
        if mnemonic:
            instructions.append((mnemonic, code))
        elif instructions:
            # objdump continues a long instruction's bytes on the next line.
            instructions[-1] = (instructions[-1][0], instructions[-1][1] + code)
    seeds, seen = {}, {}
    for i, (mnemonic, code) in enumerate(instructions):
        if seen.get(mnemonic, 0) >= 2 or mnemonic.startswith("(bad)"):
            continue
        seen[mnemonic] = seen.get(mnemonic, 0) + 1
        window = code
        for _, after in instructions[i + 1:i + 16]:
            if len(window) >= 15:
                break
            window += after
        seeds["%s-%d" % (mnemonic.replace("/", "_"), seen[mnemonic])] = b"\x01" + window[:15]
    return seeds


def setup_options_seed(address, choices, text):
    return struct.pack("<IB", address, choices) + text


def snp_cpuid_page(entries):
    """An SNP CPUID page: count, reserved, then {leaf, subleaf, XCR0 in, XSS
    in, EAX, EBX, ECX, EDX, reserved} entries, as a 4 KiB page."""
    page = struct.pack("<IIQ", len(entries), 0, 0)
    for leaf, subleaf, xcr0, xss, regs in entries:
        page += struct.pack("<IIQQIIIIQ", leaf, subleaf, xcr0, xss, *regs, 0)
    return page + bytes(0x1000 - len(page))


def sev_cpuid_seed(flags, xcr0, xss, length, page, svsm=(0, 0, 0)):
    return struct.pack("<BQQIQQB", flags, xcr0, xss, length, *svsm) + page


def sev_cpuid_seeds():
    # A table as an SEV-SNP host hands it over: the standard, hypervisor and
    # extended maxima, the feature leaves, the XSAVE sizes and the SEV leaf.
    entries = [
        (0x0, 0, 0, 0, (0x10, 0x68747541, 0x444d4163, 0x69746e65)),
        (0x1, 0, 0, 0, (0x00a00f11, 0x00020800, 0xfef83203, 0x178bfbff)),
        (0x7, 0, 0, 0, (0, 0x219c97a9, 0x0040068c, 0x00000010)),
        (0xb, 0, 0, 0, (1, 2, 0x100, 0)),
        (0xb, 1, 0, 0, (4, 4, 0x201, 0)),
        (0xd, 0, 1, 0, (0x7, 0x340, 0x340, 0)),
        (0xd, 1, 1, 0, (0xf, 0x340, 0, 0)),
        (0xd, 2, 0, 0, (0x100, 0x240, 0, 0)),
        (0x40000000, 0, 0, 0, (0x40000010, 0x4b4d564b, 0x564b4d56, 0x4d)),
        (0x80000000, 0, 0, 0, (0x80000021, 0x68747541, 0x444d4163, 0x69746e65)),
        (0x80000001, 0, 0, 0, (0x00a00f11, 0, 0x75c237ff, 0x2fd3fbff)),
        (0x8000001e, 0, 0, 0, (0, 0x100, 0, 0)),
        (0x8000001f, 0, 0, 0, (0x0101fd3f, 0x00004173, 0x1fd, 0x1)),
        (0x8000001d, 0, 0, 0, (0x121, 0x1c0003f, 0x3f, 0)),
        (0x8000001d, 1, 0, 0, (0x122, 0x1c0003f, 0x3f, 0)),
    ]
    page = snp_cpuid_page(entries)
    many = snp_cpuid_page([(0x80000000 + i, 0, 0, 0, (i, i, i, i)) for i in range(64)])
    return {
        "table": sev_cpuid_seed(1, 7, 0, 0x1000, page),
        "table-no-osxsave": sev_cpuid_seed(2, 1, 0, 0x1000, page),
        "table-svsm": sev_cpuid_seed(1 | 4, 7, 0, 0x1000, page, (1, 0x7ff000, 1)),
        "table-real-source-fails": sev_cpuid_seed(1 | 8, 7, 0, 0x2000, page),
        "table-64-entries": sev_cpuid_seed(0, 1, 0, 0x1000, many),
        "table-65-entries": sev_cpuid_seed(0, 1, 0, 0x1000, struct.pack("<I", 65) + many[4:]),
        "table-empty": sev_cpuid_seed(0, 1, 0, 0x1000, struct.pack("<I", 0) + page[4:]),
        "page-too-short": sev_cpuid_seed(0, 1, 0, 0xfff, page),
    }


def accept_memory_seed(flags, table, descriptors, pending, bitmap=b""):
    """The accept-memory target's input: flags, the earlier stage's table
    header, the memory map's descriptors {type, start, pages}, the ranges the
    decompressor accepts {start, size}, then the earlier table's bitmap."""
    return (bytes([flags]) + struct.pack("<IIQQ", *table) + bytes([len(descriptors)]) +
            b"".join(struct.pack("<IQQ", *d) for d in descriptors) + bytes([len(pending)]) +
            b"".join(struct.pack("<QQ", *r) for r in pending) + bitmap)


def accept_memory_seeds():
    M2, G1, G4 = 0x200000, 0x40000000, 0x100000000
    # A guest's map with unaccepted memory above 4 GiB, as the firmware of a
    # confidential guest leaves it: conventional memory below, type 15 above.
    guest_map = [(7, 0x100000, 0x7ff00), (2, 0x80000000, 0x100), (15, G4, 0x80000), (15, 2 * G4, 0x200),
                 (7, 0x1000, 0x9f)]
    kernel = [(0x1000000, 0x4400000), (G4 + 3 * M2, 5 * M2), (G4 - M2, 4 * M2)]
    bitmap = bytes([0xff] * 0x100) + b""
    return {
        "stub-builds-table": accept_memory_seed(0, (0, 0, 0, 0), guest_map, kernel),
        "earlier-table": accept_memory_seed(1, (1, M2, G4, len(bitmap)), guest_map, kernel, bitmap),
        "earlier-table-odd-size": accept_memory_seed(1, (1, M2, G4, 13), guest_map, kernel, bytes([0xa5] * 13)),
        "earlier-table-4k-units": accept_memory_seed(1, (1, 0x1000, G4, 64), [(15, G4, 0x100), (15, G4 + 0x300000, 3)],
                                                     [(G4, 0x100000), (G4 + 0x1000, 0x3000)], bytes([0xff] * 64)),
        "earlier-table-version-2": accept_memory_seed(1, (2, M2, G4, 8), guest_map, kernel, bytes(8)),
        "earlier-table-unit-0": accept_memory_seed(1, (1, 0, G4, 8), guest_map, kernel, bytes(8)),
        "range-below-base": accept_memory_seed(1, (1, M2, 8 * M2, 8), [(15, 4 * M2, 8 * M2 // 0x1000)],
                                               [(0, 16 * M2)], bytes([0xff] * 8)),
        "range-past-2^64": accept_memory_seed(1, (1, M2, 0, 8), [(15, 0xfffffffffff00000, 0x200)],
                                              [(0xffffffffffe00000, 0x400000)], bytes(8)),
        "descriptor-end-in-last-2m": accept_memory_seed(0, (0, 0, 0, 0), [(15, 0xffffffffffc00000, 0x3ff)],
                                                        [(0xffffffffffc00000, 0x3ff000)]),
        "one-gig-runs": accept_memory_seed(0, (0, 0, 0, 0), [(15, G1, 0x100000)], [(G1, 3 * G1)]),
    }


def read_memory_pieces(path):
    """Pieces of physical memory {u64 address, u32 length, bytes}, as the
    acpi target reads them."""
    with open(path, "rb") as f:
        raw = f.read()
    pieces, at = [], 0
    while at < len(raw):
        address, length = struct.unpack_from("<QI", raw, at)
        pieces.append((address, raw[at + 12:at + 12 + length]))
        at += 12 + length
    return pieces


def memory_pieces(pieces):
    return b"".join(struct.pack("<QI", a, len(b)) + b for a, b in pieces)


def acpi_checksum(data, at):
    """Sets the byte at `at` so that data sums to 0 modulo 256."""
    data[at] = 0
    data[at] = -sum(data) & 0xFF


def guid_bytes(text):
    a, b, c, d, e = text.split("-")
    return struct.pack("<IHH", int(a, 16), int(b, 16), int(c, 16)) + bytes.fromhex(d + e)


ACPI_20_GUID = guid_bytes("8868e871-e4f1-11d3-bc22-0080c73c8881")
ACPI_10_GUID = guid_bytes("eb9d2d30-2d88-11d3-9a16-0090273fc14d")


def acpi_seeds(captured):
    """The ACPI tables of a QEMU boot (SeaBIOS, two NUMA nodes, hot-pluggable
    memory: RSDP, RSDT, FACP, APIC, HPET, SRAT, WAET and the BIOS data area),
    found each way the decompressor looks: the BIOS-area scan, the loader's
    acpi_rsdp_addr, acpi_rsdp=, and the same tables behind a revision-2 RSDP
    and an XSDT in the configuration table of a 64-bit and a 32-bit EFI
    system table."""
    pieces = read_memory_pieces(captured)
    rsdp = next(a for a, b in pieces if b.startswith(b"RSD PTR "))
    rsdt = next(b for a, b in pieces if b.startswith(b"RSDT"))
    tables = [struct.unpack_from("<I", rsdt, 36 + 4 * i)[0] for i in range((len(rsdt) - 36) // 4)]
    xsdt_at, rsdp2_at, systab_at, config_at = 0x7ffe3040, 0x7ffe3000, 0x7ffe4000, 0x7ffe4100
    xsdt = bytearray(b"XSDT" + struct.pack("<I", 36 + 8 * len(tables)) + bytes(28) +
                     b"".join(struct.pack("<Q", t) for t in tables))
    acpi_checksum(xsdt, 9)
    rsdp2 = bytearray(b"RSD PTR " + bytes(1) + b"BOCHS " + bytes([2]) + struct.pack("<IIQ", 0, 36, xsdt_at) + bytes(4))
    acpi_checksum(rsdp2, 8)
    rsdp2[32] = 0
    rsdp2[32] = -sum(rsdp2) & 0xFF
    systab64 = bytearray(0x78)
    struct.pack_into("<IQ", systab64, 0x68, 2, 0)
    struct.pack_into("<Q", systab64, 0x70, config_at)
    config64 = ACPI_10_GUID + struct.pack("<Q", rsdp) + ACPI_20_GUID + struct.pack("<Q", rsdp2_at)
    systab32 = bytearray(0x48)
    struct.pack_into("<II", systab32, 0x40, 1, config_at)
    config32 = ACPI_10_GUID + struct.pack("<I", rsdp)
    with_xsdt = pieces + [(rsdp2_at, bytes(rsdp2)), (xsdt_at, bytes(xsdt))]
    seabios = memory_pieces(pieces)
    return {
        "seabios-bios-scan": struct.pack("<BQ", 0, 0) + seabios,
        "seabios-rsdt-forced": struct.pack("<BQ", 4, 0) + seabios,
        "seabios-acpi-off": struct.pack("<BQ", 8, 0) + seabios,
        "seabios-loader-rsdp": struct.pack("<BQ", 3, rsdp) + seabios,
        "seabios-acpi-rsdp-option": struct.pack("<BQ", 16, rsdp) + seabios,
        "xsdt-efi64": struct.pack("<BQ", 1, systab_at) +
                      memory_pieces(with_xsdt + [(systab_at, bytes(systab64)), (config_at, config64)]),
        "xsdt-efi64-rsdt-forced": struct.pack("<BQ", 1 | 4, systab_at) +
                                  memory_pieces(with_xsdt + [(systab_at, bytes(systab64)), (config_at, config64)]),
        "efi32": struct.pack("<BQ", 2, systab_at) +
                 memory_pieces(pieces + [(systab_at, bytes(systab32)), (config_at, config32)]),
        "efi64-without-system-table": struct.pack("<BQ", 1, 0) + seabios,
    }


def read_memory_maps(path):
    """The e820 tables and EFI memory map of seeds-src/qemu-memory-maps.txt,
    by section."""
    maps, section = {}, None
    for line in open(path):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        key, _, value = line.partition("=")
        kind = key.split(".")[0]
        maps.setdefault((section, kind), []).append([int(v, 16) for v in value.split(",")])
    return maps


def kaslr_seed(flags, regions, line=b"", srat=None, nodes=(), random=0x123456789abcdef, output=0x1000000,
               needed=0x4400000, initrd=(0x10000000, 0x800000), descriptor_choice=0):
    """The kaslr-placement target's input: flags, RDRAND value, output,
    needed, input, init_size, the initrd, the descriptor-size choice, the
    regions {type, start, size or pages, attribute}, the SRAT's entries (when
    flag 4) {base, length, flags}, setup_data nodes {type, len, inner type,
    indirect size, indirect address}, the command line."""
    out = struct.pack("<BQQQQIQQB", flags | (4 if srat is not None else 0), random, output, needed, 0x100000,
                      0x5000000, *initrd, descriptor_choice)
    out += bytes([len(regions)]) + b"".join(struct.pack("<IQQQ", *r) for r in regions)
    if srat is not None:
        out += bytes([len(srat)]) + b"".join(struct.pack("<QQB", *e) for e in srat)
    out += bytes([len(nodes)]) + b"".join(struct.pack("<IIIQQ", *n) for n in nodes)
    return out + line


def kaslr_seeds(memory_maps):
    maps = read_memory_maps(memory_maps)
    seabios = [(t, a, s, 0) for a, s, t in maps[("seabios", "e820")]]
    ovmf_e820 = [(t, a, s, 0) for a, s, t in maps[("ovmf", "e820")]]
    ovmf_efi = [(t, a, p, attr) for t, a, p, attr in maps[("ovmf", "efi_memmap")]][:64]
    big = [(1, 0, 0x9fc00, 0), (1, 0x100000, 0x7ff00000, 0), (1, 0x100000000, 0x180000000, 0)]
    nodes = [(1, 32, 0, 0, 0), (0x80000000, 24, 3, 0x100000, 0x3000000)]
    five = b"memmap=1M$0x2000000,1M$0x3000000,1M$0x4000000,1M$0x5000000,1M$0x6000000"
    return {
        "seabios-e820": kaslr_seed(0, seabios),
        "seabios-e820-memmap": kaslr_seed(0, seabios, b"console=ttyS0 memmap=64M$0x8000000 mem=400M"),
        "ovmf-e820": kaslr_seed(0, ovmf_e820, nodes=nodes),
        "ovmf-efi-map": kaslr_seed(1, ovmf_efi),
        "ovmf-efi-map-40-byte-descriptors": kaslr_seed(1, ovmf_efi[:20], descriptor_choice=1),
        "ovmf-efi-map-more-reliable": kaslr_seed(1, [(7, a, p, 1 << 16 if i % 3 == 0 else 0)
                                                     for i, (t, a, p, x) in enumerate(ovmf_efi[:30])]),
        "six-gib-hugepages": kaslr_seed(0, big, b"hugepagesz=1G hugepages=2"),
        "six-gib-srat": kaslr_seed(0, big, srat=[(0, 0x80000000, 0), (0x100000000, 0x80000000, 2)], nodes=nodes),
        "six-gib-five-level": kaslr_seed(2, big, b"memmap=2G"),
        "memmap-overflow": kaslr_seed(0, big, five),
        "nokaslr": kaslr_seed(0, big, b"nokaslr"),
        "mem-0-stops-the-scan": kaslr_seed(0, big, b"mem=0 memmap=1G"),
        # One RAM entry at the top of the address space: its 2 MiB round-up
        # once wrapped to 0.
        "ram-at-the-top": kaslr_seed(0, [(1, 0xfffffffffff00000, 0x10000000, 0)]),
    }


def setup_data_seed(e820, nodes):
    """The setup-data target's input: e820 entries {addr, size}, then nodes
    {next index (0xff: end, 0xfe: the boot parameter page), type, len, first
    8 data bytes}."""
    return (bytes([len(e820)]) + b"".join(struct.pack("<QQ", *e) for e in e820) + bytes([len(nodes)]) +
            b"".join(struct.pack("<BIIQ", *n) for n in nodes))


def setup_data_seeds():
    ram = [(0, 0x9fc00), (0x100000, 0x7ff00000)]
    # As the firmware entry stub leaves the chain: PCI option ROMs and Apple
    # properties first, the e820 extension last; an EFI set-up data node.
    stub_chain = [(1, 3, 0x40, 0x1234), (2, 3, 0x40, 0x5678), (3, 5, 0x30, 0x10), (4, 4, 0x20, 0x7e000000),
                  (0xff, 1, 20 * 4, 0)]
    return {
        "stub-chain": setup_data_seed(ram, stub_chain),
        "stub-chain-no-e820": setup_data_seed([], stub_chain),
        "loop": setup_data_seed(ram, [(1, 1, 8, 0), (0, 1, 8, 0)]),
        "self": setup_data_seed(ram, [(0, 1, 8, 0)]),
        "names-the-page": setup_data_seed(ram, [(0xfe, 1, 8, 0)]),
        "past-memory": setup_data_seed([(0, 0x9fc00), (0x100000, 0x100000)], [(1, 1, 8, 0), (0xff, 1, 0x100000, 0)]),
        "efi-node-too-short": setup_data_seed(ram, [(0xff, 4, 0x10, 0x7e000000)]),
        "indirect": setup_data_seed(ram, [(0xff, 0x80000000, 24, 1)]),
    }


def write(out, target, name, data):
    directory = os.path.join(out, target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def main():
    p = argparse.ArgumentParser()
    for option in ("--out", "--mkunified", "--stub", "--addon", "--kernel-image", "--payload"):
        p.add_argument(option, required=True)
    p.add_argument("--event-log", help="an event log captured from a boot with swtpm")
    p.add_argument("--disk-4096", required=True, help="a GPT disk of 4096-byte blocks (gzip)")
    p.add_argument("--objdump", help="GNU objdump, to split the kernel image into instructions")
    p.add_argument("--acpi", help="ACPI tables captured from QEMU (pieces of physical memory)")
    p.add_argument("--memory-maps", help="e820 and EFI memory maps captured from QEMU")
    args = p.parse_args()
    shutil.rmtree(args.out, ignore_errors=True)
    os.makedirs(args.out)

    with tempfile.TemporaryDirectory() as work:
        def put(name, data):
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.write(data)
            return path

        initrd = put("initrd", b"070701" + b"0" * 104 + b"TRAILER!!!\0\0")
        osrel = put("os-release", b"ID=orvix\nVERSION_ID=1\n")
        splash = put("splash", b"BM" + bytes(52))
        dtb = put("dtb", b"\xd0\x0d\xfe\xed" + bytes(36))
        hwids = put("hwids", bytes(28))
        blob = put("blob", b"\x01\x02\x03\x04")
        profile0 = put("profile0", b"ID=default\nTITLE=Default\n")
        profile1 = put("profile1", b"ID=debug\nTITLE=Debug\n")
        unified = os.path.join(work, "unified.efi")
        addon = os.path.join(work, "addon.efi")
        subprocess.run([sys.executable, args.mkunified, "--stub", args.stub, "--output", unified,
                        "--orvix", args.kernel_image, "--osrel", osrel, "--cmdline", "console=ttyS0 quiet",
                        "--initrd", initrd, "--ucode", blob, "--splash", splash, "--dtb", dtb, "--dtbauto", dtb,
                        "--hwids", hwids, "--uname", "6.1.0", "--pcrsig", blob, "--pcrpkey", blob,
                        "--profile", profile0,
                        "--profile", profile1, "--cmdline", "console=ttyS0 debug", "--initrd", initrd],
                       check=True)
        subprocess.run([sys.executable, args.mkunified, "--addon", "--stub", args.addon, "--output", addon,
                        "--cmdline", "debug", "--uname", "6.1.0"], check=True)
        for name, data in gpt_seeds(work, args.disk_4096).items():
            write(args.out, "gpt", name, data)
        for name, path in (("stub.efi", args.stub), ("addon-stub.efi", args.addon),
                           ("kernel-image.efi", args.kernel_image), ("unified.efi", unified),
                           ("addon.efi", addon)):
            with open(path, "rb") as f:
                write(args.out, "pe-sections", name, f.read())

    with open(args.payload, "rb") as f:
        write(args.out, "payload", "payload.zst", f.read())

    line = "initrd=\\initrd.img root=/dev/vda quiet"
    options = {
        "text": utf16(line),
        "text-without-nul": utf16(line, nul=False),
        "empty": b"",
        "odd-length": utf16("quiet")[:-1],
        "non-ascii": utf16("root=/dev/v\u00e9a \u20ac \U0001F600 \ud800x"),
        "quoted": utf16('a="b c" "d e"=f nokaslr'),
        "long": utf16(("x" * 100 + " ") * 25),
        "descriptor": load_option("Orvix", file_path_node("\\EFI\\orvix.efi"), utf16(line)),
        "descriptor-without-data": load_option("Orvix", file_path_node("\\EFI\\orvix.efi"), b""),
        "descriptor-short-path": load_option("Orvix", file_path_node("\\a")[:-4], utf16(line)),
    }
    for name, data in options.items():
        write(args.out, "load-options", name, data)

    lines = [
        "console=ttyS0,115200 earlyprintk=serial,0x3f8,115200 nokaslr quiet",
        "earlyprintk=ttyS1,9600 console=uart8250,io,0x2f8,57600",
        "console=uart,io,0x3f8 efi=nochunk,nosoftreserve,disable_early_pci_dma mem_encrypt=on",
        "efi=debug no5lvl noinitrd mem_encrypt=off memmap=64M$0x100000000 mem=4G",
        'a="quoted value" "quoted=key" b=\'x\' c= =d \t\n\x0b e=1',
        "isolcpus=1-3,5,7-8 nr_cpus=0x10 size=16K,2M,1g",
    ]
    for n, text in enumerate(lines):
        write(args.out, "kernel-cmdline", f"line{n}", text.encode())
        write(args.out, "console-options", f"line{n}", text.encode())
    numbers = ["0", "-9223372036854775807", "18446744073709551615", "0x7fffffffffffffff", "0755", "+12\n",
               "16K", "1-3,5", "0x", "-0x10"]
    for n, text in enumerate(numbers):
        write(args.out, "kernel-cmdline", f"number{n}", text.encode())

    strings = ["plain ascii", "caf\u00e9 \u20ac", "\U0001F600", "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xc0\x80"]
    for n, text in enumerate(strings):
        data = text.encode("utf-8", "surrogateescape") if n < 3 else text.encode("latin-1")
        write(args.out, "string-conversions", f"utf8-{n}", data)
    write(args.out, "string-conversions", "utf16", utf16("\\EFI\\orvix\\image.efi"))

    for name, data in devicetree_seeds().items():
        write(args.out, "devicetree", name, data)
    for name, data in hwids_seeds().items():
        write(args.out, "hwids", name, data)

    table = smbios_table()
    for flags in (1, 2, 3):
        write(args.out, "smbios", f"entry-points-{flags}", smbios_seed(flags, table))
    write(args.out, "smbios", "truncated", smbios_seed(1, table[:40]))

    for name, data in random_seed_seeds().items():
        write(args.out, "random-seed", name, data)
    for name, data in addon_names_seeds().items():
        write(args.out, "addon-names", name, data)

    for name, data in bmp_seeds().items():
        write(args.out, "bmp", name, data)

    for name, data in event_log_seeds(args.event_log).items():
        write(args.out, "event-log", name, data)

    for n, text in enumerate(["mode=3", "1024x768", "800x600-rgb,auto", "1920x1080-bgr", "640x480-24,list",
                              "mode=0x10,junk,1x1-32", "auto,mode=017", "list", "x,1x,mode=,-rgb,9999999999x1"]):
        write(args.out, "efifb-option", f"option{n}", text.encode())

    blob = b"\x10\x00\x00\x00\x01\x00\x00\x00" + bytes(range(40))
    for name, (flags, answers) in {
            "one-read": (1, [(1, len(blob)), (0, len(blob))]),
            "grows": (1, [(1, 16), (1, 48), (0, 48)]),
            "keeps-growing": (1, [(1, 8), (1, 16), (1, 24), (1, 32), (1, 40)]),
            "empty": (1, [(1, 0)]),
            "success-larger-than-room": (1, [(1, 8), (0, 64)]),
            "read-fails": (1, [(1, 16), (3, 16)]),
            "old-version": (1 | 4, [(1, 16), (0, 16)]),
            "not-apple": (0, [(1, 16), (0, 16)]),
            "no-protocol": (1 | 2, []),
    }.items():
        write(args.out, "apple-properties", name, apple_properties_seed(flags, answers, blob))

    system = bytes([1, 2, 3, 4]) + bytes(16) + bytes([6, 5, 6])
    for name, (flags, record) in {
            "listed-model": (1 | 4, smbios_record(1, system, ["Apple Inc.", "MacBookPro15,1", "1.0", "SN"])),
            "listed-model-v1": (1 | 2, smbios_record(1, system, ["Apple Inc.", "MacBookPro11,3", "1.0", "SN"])),
            "other-model": (1 | 6, smbios_record(1, system, ["Apple Inc.", "MacBookAir8,1", "1.0", "SN"])),
            "no-strings": (1 | 4, smbios_record(1, system, [])),
            "number-past-set": (1 | 4, smbios_record(1, bytes([1, 9]) + bytes(20), ["one", "two"])),
            "short-formatted-area": (1 | 4, smbios_record(1, bytes([1]), ["MacBookPro16,4"])),
            "bios-record": (0, smbios_record(0, bytes([1, 2, 0, 0xE8, 0, 3]) + bytes(12), ["Vendor", "1.0"])),
    }.items():
        write(args.out, "smbios-lookup", name, bytes([flags]) + record)

    if args.objdump:
        for name, data in instruction_seeds(args.objdump, args.kernel_image).items():
            write(args.out, "insn-decode", name, data)
    for name, data in {
            "rex-then-66": b"\x01\x48\x66\x89\x07",
            "push-imm16": b"\x01\x66\x68\x01\x02",
            "call-rel16": b"\x01\x66\xe8\x01\x02",
            "mmio-mov-32": b"\x00\x8b\x05\x00\x10\x00\x00",
            "emulation-prefix": b"\x01\x0f\x0bxen\x0f\xa2",
            "vex3": b"\x01\xc4\xe2\x79\x18\x05\x01\x02\x03\x04",
            "evex": b"\x01\x62\xf1\x7c\x48\x10\x44\x24\x01",
            "rex2": b"\x01\xd5\x48\x89\xc0",
    }.items():
        write(args.out, "insn-decode", name, data)

    for n, text in enumerate(lines + ["earlyprintk=serial,ttyS1,115200", "earlyprintk=serial,0x2e8", "console=uart8250,io,0x3f8,115200n8",
                                      "console=uart,io,0x2f8", "debug quiet earlyprintk=vga"]):
        for address, choices in ((0x20000, 4), (0x9000f, 0x1b), (0xffff8, 5)):
            write(args.out, "setup-options", f"line{n}-{address:x}", setup_options_seed(address, choices, text.encode()))

    for name, data in sev_cpuid_seeds().items():
        write(args.out, "sev-cpuid", name, data)

    for name, data in accept_memory_seeds().items():
        write(args.out, "accept-memory", name, data)

    for name, data in setup_data_seeds().items():
        write(args.out, "setup-data", name, data)

    if args.acpi:
        for name, data in acpi_seeds(args.acpi).items():
            write(args.out, "acpi", name, data)
    if args.memory_maps:
        for name, data in kaslr_seeds(args.memory_maps).items():
            write(args.out, "kaslr-placement", name, data)


if __name__ == "__main__":
    main()

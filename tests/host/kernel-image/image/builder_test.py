#!/usr/bin/env python3
"""The kernel image builder's payload step: a good kernel gives a payload
with both relocation-list terminators that decodes back; kernels that break
the payload rules are refused with a message naming the rule.

    builder_test.py MKKERNELIMAGE.py TESTKERNEL.elf VERIFY-TOOL
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

BUILDER, KERNEL, VERIFY = sys.argv[1:4]


def sections(data):
    shoff = struct.unpack_from("<Q", data, 0x28)[0]
    shnum, shstrndx = struct.unpack_from("<HH", data, 0x3C)
    table = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + 64 * i) for i in range(shnum)]
    names = table[shstrndx][4]
    result = {}
    for i, s in enumerate(table):
        name = data[names + s[0]:data.index(b"\0", names + s[0])].decode()
        result[name] = (shoff + 64 * i, s)
    return result


def symbol(data, wanted):
    secs = sections(data)
    _, symtab = secs[".symtab"]
    _, strtab = secs[".strtab"]
    for off in range(symtab[4], symtab[4] + symtab[5], 24):
        name_off, _, _, shndx, value, _ = struct.unpack_from("<IBBHQQ", data, off)
        name = data[strtab[4] + name_off:data.index(b"\0", strtab[4] + name_off)].decode()
        if name == wanted and shndx:
            return value
    raise KeyError(wanted)


def file_offset(data, vaddr):
    phoff = struct.unpack_from("<Q", data, 0x20)[0]
    phnum = struct.unpack_from("<H", data, 0x38)[0]
    for i in range(phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz = struct.unpack_from("<IIQQQQ", data, phoff + 56 * i)
        if p_type == 1 and p_vaddr <= vaddr < p_vaddr + p_filesz:
            return p_offset + vaddr - p_vaddr
    raise KeyError(hex(vaddr))


class Builder(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        with open(KERNEL, "rb") as f:
            self.kernel = bytearray(f.read())

    def tearDown(self):
        self.work.cleanup()

    def build(self, kernel):
        path = os.path.join(self.work.name, "kernel.elf")
        with open(path, "wb") as f:
            f.write(kernel)
        out = os.path.join(self.work.name, "out")
        return subprocess.run([sys.executable, BUILDER, "payload", "--kernel", path, "--out-dir", out,
                               "--verify-tool", VERIFY], capture_output=True, text=True), out

    def refused(self, kernel, message):
        result, _ = self.build(kernel)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(message, result.stderr)

    def test_good_kernel_gives_both_terminators_and_decodes_back(self):
        result, out = self.build(self.kernel)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(out, "payload.bin"), "rb") as f:
            decoded = f.read()
        with open(os.path.join(out, "payload.zst"), "rb") as f:
            packed = f.read()
        self.assertEqual(struct.unpack_from("<I", packed, len(packed) - 4)[0], len(decoded))
        # Backwards from the end: 32-bit entries, zero, 64-bit entries, zero.
        words = list(struct.unpack_from(f"<{len(decoded) // 4}I", decoded))
        last_zero = len(words) - 1 - words[::-1].index(0)
        first_zero = last_zero - 1 - words[last_zero - 1::-1].index(0)
        self.assertTrue(all(words[first_zero + 1:last_zero]))
        self.assertTrue(all(words[last_zero + 1:]))
        self.assertGreater(len(words) - last_zero - 1, 0)
        self.assertGreater(last_zero - first_zero - 1, 0)
        # The stripped ELF keeps no section headers.
        self.assertEqual(struct.unpack_from("<QHHH", decoded, 0x28)[0], 0)

    def test_verify_tool_checks_the_trailer(self):
        result, out = self.build(self.kernel)
        self.assertEqual(result.returncode, 0, result.stderr)
        packed_path = os.path.join(out, "payload.zst")
        with open(packed_path, "r+b") as f:
            f.seek(-4, os.SEEK_END)
            f.write(b"\1\0\0\0")
        check = subprocess.run([VERIFY, packed_path, os.path.join(out, "payload.bin")], capture_output=True, text=True)
        self.assertNotEqual(check.returncode, 0)
        self.assertIn("trailer", check.stdout)

    def test_misaligned_load_segment(self):
        phoff = struct.unpack_from("<Q", self.kernel, 0x20)[0]
        struct.pack_into("<Q", self.kernel, phoff + 0x30, 0x1000)
        self.refused(self.kernel, "is not a multiple of 2 MiB")

    def test_virtual_entry_point(self):
        entry = struct.unpack_from("<Q", self.kernel, 0x18)[0]
        struct.pack_into("<Q", self.kernel, 0x18, entry + 0xFFFFFFFF80000000)
        self.refused(self.kernel, "is not a physical address inside an executable LOAD segment")

    def test_virtual_and_physical_addresses_disagree(self):
        phoff = struct.unpack_from("<Q", self.kernel, 0x20)[0]
        vaddr = struct.unpack_from("<Q", self.kernel, phoff + 56 + 0x10)[0]
        struct.pack_into("<Q", self.kernel, phoff + 56 + 0x10, vaddr + 0x200000)
        self.refused(self.kernel, "is not the physical address plus")

    def test_kernel_below_the_link_address(self):
        phoff = struct.unpack_from("<Q", self.kernel, 0x20)[0]
        struct.pack_into("<QQ", self.kernel, phoff + 0x10, 0xFFFFFFFF80E00000, 0xE00000)
        self.refused(self.kernel, "lies below the link address")

    def test_relocation_types_that_cannot_be_listed(self):
        header, rela = sections(self.kernel)[".rela.text"]
        for rtype, name in ((9, "R_X86_64_GOTPCREL"), (12, "R_X86_64_16"), (23, "R_X86_64_TPOFF32")):
            kernel = bytearray(self.kernel)
            info = struct.unpack_from("<Q", kernel, rela[4] + 8)[0]
            struct.pack_into("<Q", kernel, rela[4] + 8, (info & ~0xFFFFFFFF) | rtype)
            self.refused(kernel, f"{name} at ")
            self.refused(kernel, "cannot be listed")

    def test_reference_to_a_physical_address(self):
        probe = symbol(self.kernel, "reloc64_probe")
        struct.pack_into("<Q", self.kernel, file_offset(self.kernel, probe), 0x1000000)
        self.refused(self.kernel, "not an address of the kernel's virtual range")

    def test_kernel_without_relocations(self):
        for name, (header, s) in sections(self.kernel).items():
            if name.startswith(".rela"):
                struct.pack_into("<I", self.kernel, header + 4, 0)  # SHT_NULL
        self.refused(self.kernel, "link the kernel with --emit-relocs")

    def test_not_an_elf_file(self):
        self.refused(b"MZ" + bytes(100), "not an ELF file")

    def test_program_headers_outside_the_file(self):
        struct.pack_into("<Q", self.kernel, 0x20, len(self.kernel) - 8)
        self.refused(self.kernel, "program headers lie outside the file")


def decoded_elf(phoff, headers, tail_start, phentsize=56):
    """A decoded payload body of tail_start bytes: an ELF header and the given
    (type, offset, paddr, filesz) program headers at phoff."""
    body = bytearray(max(tail_start, phoff + 56 * len(headers)))
    body[:4] = b"\x7fELF"
    struct.pack_into("<Q", body, 0x20, phoff)
    struct.pack_into("<HH", body, 0x36, phentsize, len(headers))
    for i, (p_type, offset, paddr, filesz) in enumerate(headers):
        struct.pack_into("<IIQQQQ", body, phoff + 56 * i, p_type, 5, offset, paddr | 0xFFFFFFFF80000000, paddr,
                         filesz)
    return bytes(body)


class DecodedElf(unittest.TestCase):
    """The verification of the decoded payload as the decoder reads it: the
    decoder places segments by these fields without checking them."""

    def test_refusals(self):
        sys.path.insert(0, os.path.dirname(BUILDER))
        import mkkernelimage
        link = mkkernelimage.KERNEL_LINK_PHYSICAL
        good = (1, 0x1000, link, 0x800)
        cases = [
            ("a body that fits", 64, [good], 0x2000, 56, None),
            ("headers beyond the body", 0x1FF0, [good], 0x2000, 56, "program headers at 0x1ff0 lie outside"),
            ("headers of another size", 64, [good], 0x2000, 64, "program headers of 64 bytes"),
            ("segment bytes beyond the body", 64, [(1, 0x1900, link, 0x800)], 0x2000, 56,
             "LOAD segment 0's bytes at 0x1900 lie outside"),
            ("segment placed beyond the body", 64, [(1, 0x1000, link + 0x1900, 0x800)], 0x2000, 56,
             "place at physical 0x1001900 lies outside"),
            ("segment placed below the link address", 64, [good, (1, 0x1000, link - 0x1000, 0x10)], 0x2000, 56,
             "LOAD segment 1's place"),
            ("other segments are not placed", 64, [(2, 0x7000, 0, 0x9000), good], 0x2000, 56, None),
        ]
        for name, phoff, headers, tail_start, phentsize, message in cases:
            with self.subTest(name):
                decoded = decoded_elf(phoff, headers, tail_start, phentsize)
                if message is None:
                    mkkernelimage.check_decoded_elf(decoded, tail_start)
                    continue
                with self.assertRaises(mkkernelimage.Refused) as refused:
                    mkkernelimage.check_decoded_elf(decoded, tail_start)
                self.assertIn(message, str(refused.exception))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

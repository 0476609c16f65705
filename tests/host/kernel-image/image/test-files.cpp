/*
 * Loads build outputs whole into memory and takes values out by fixed offset or text search.
 * read_elf fills an elf_file from the bytes read_binary returns, in a needed order: sections
 * first, then their names, then symbols, since both names and symbols are found through sections
 * already read. Fields go through load, which gives zero past the end of the bytes.
 */
#include "test-files.h"

#include <fstream>
#include <iterator>

std::vector<uint8_t> read_binary(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<uint64_t> json_number(const std::string &path, const std::string &key) {
    std::vector<uint8_t> bytes = read_binary(path);
    std::string text(bytes.begin(), bytes.end());
    // A plain text search, so the colon must follow the closing quote directly. The 3 skipped
    // below counts the two quotes and the colon.
    size_t at = text.find("\"" + key + "\":");
    if (at == std::string::npos) return std::nullopt;
    return std::stoull(text.substr(at + key.size() + 3));
}

// Stops at a zero byte or at the end of the bytes, so an offset past the end gives an empty
// string.
static std::string string_at(const std::vector<uint8_t> &bytes, uint64_t offset) {
    std::string s;
    while (offset < bytes.size() && bytes[offset]) s += (char)bytes[offset++];
    return s;
}

bool read_elf(const std::string &path, elf_file *elf) {
    elf->bytes = read_binary(path);
    const std::vector<uint8_t> &b = elf->bytes;
    // Byte 4 is the class (2 is 64-bit), byte 5 the byte order (1 is little-endian), and 64 bytes
    // is the whole ELF64 header.
    if (b.size() < 64 || b[0] != 0x7f || b[1] != 'E' || b[2] != 'L' || b[3] != 'F' || b[4] != 2 || b[5] != 1)
        return false;
    elf->type = load<uint16_t>(b, 0x10);
    elf->machine = load<uint16_t>(b, 0x12);
    elf->entry = load<uint64_t>(b, 0x18);
    uint64_t phoff = load<uint64_t>(b, 0x20), shoff = load<uint64_t>(b, 0x28);
    uint16_t phnum = load<uint16_t>(b, 0x38), shnum = load<uint16_t>(b, 0x3c), shstrndx = load<uint16_t>(b, 0x3e);
    for (uint16_t i = 0; i < phnum; i++) {
        uint64_t p = phoff + i * 56u;
        elf->segments.push_back({load<uint32_t>(b, p), load<uint32_t>(b, p + 4), load<uint64_t>(b, p + 8),
                                 load<uint64_t>(b, p + 16), load<uint64_t>(b, p + 24), load<uint64_t>(b, p + 32),
                                 load<uint64_t>(b, p + 40), load<uint64_t>(b, p + 48)});
    }
    std::vector<uint32_t> name_offsets;
    for (uint16_t i = 0; shoff && i < shnum; i++) {
        uint64_t s = shoff + i * 64u;
        // The string section may come later in the table, so name offsets wait here until the
        // sections are read.
        name_offsets.push_back(load<uint32_t>(b, s));
        elf->sections.push_back({"", load<uint32_t>(b, s + 4), load<uint64_t>(b, s + 8), load<uint64_t>(b, s + 16),
                                 load<uint64_t>(b, s + 24), load<uint64_t>(b, s + 32), load<uint32_t>(b, s + 40),
                                 load<uint32_t>(b, s + 44)});
    }
    if (shstrndx < elf->sections.size())
        for (size_t i = 0; i < elf->sections.size(); i++)
            elf->sections[i].name = string_at(b, elf->sections[shstrndx].offset + name_offsets[i]);
    for (const elf_section &sec : elf->sections) {
        if (sec.type != 2) continue;  // SHT_SYMTAB
        uint64_t strings = elf->sections[sec.link].offset;
        for (uint64_t s = sec.offset; s + 24 <= sec.offset + sec.size; s += 24)
            elf->symbols.push_back(
                {string_at(b, strings + load<uint32_t>(b, s)), load<uint16_t>(b, s + 6), load<uint64_t>(b, s + 8)});
    }
    return true;
}

// An undefined symbol has section index 0 and counts as absent.
std::optional<uint64_t> elf_file::symbol(const std::string &name) const {
    for (const elf_symbol &s : symbols)
        if (s.name == name && s.shndx != 0) return s.value;
    return std::nullopt;
}

const elf_section *elf_file::section(const std::string &name) const {
    for (const elf_section &s : sections)
        if (s.name == name) return &s;
    return nullptr;
}

// Reading the build's outputs (the kernel image, its linked ELF, the payload
// files and the test kernel) for the kernel-image tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

std::vector<uint8_t> read_binary(const std::string &path);

// An integer member of the flat payload.json the builder writes.
std::optional<uint64_t> json_number(const std::string &path, const std::string &key);

struct elf_segment {
    uint32_t type, flags;
    uint64_t offset, vaddr, paddr, filesz, memsz, align;
};

struct elf_section {
    std::string name;
    uint32_t type;
    uint64_t flags, addr, offset, size;
    uint32_t link, info;
};

struct elf_symbol {
    std::string name;
    uint16_t shndx;
    uint64_t value;
};

struct elf_file {
    std::vector<uint8_t> bytes;
    uint16_t type = 0, machine = 0;
    uint64_t entry = 0;
    std::vector<elf_segment> segments;
    std::vector<elf_section> sections;
    std::vector<elf_symbol> symbols;

    std::optional<uint64_t> symbol(const std::string &name) const;
    const elf_section *section(const std::string &name) const;
};

// False when the file is missing or not a little-endian ELF64 file.
bool read_elf(const std::string &path, elf_file *out);

template <typename T>
T load(const std::vector<uint8_t> &bytes, uint64_t offset) {
    T value{};
    if (offset + sizeof(T) <= bytes.size()) __builtin_memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

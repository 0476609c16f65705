// Builds small PE32+ images in memory: the kernel image a test hands to the
// kernel start, or a unified image whose loaded form the main flow searches.
// Sections sit at file offset == virtual address, so the file bytes are also
// the image as loaded.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "fakefw/fakefw.h"

struct PeSectionSpec {
    std::string name;
    fakefw::Bytes data;
    uint32_t virtual_size = 0;     // 0: the data's size
    uint32_t virtual_address = 0;  // 0: placed after the previous section
};

struct PeSpec {
    uint16_t machine = 0x8664;
    uint16_t major_image_version = 3;
    uint16_t subsystem = 10;
    uint32_t size_of_image = 0;  // 0: computed
    std::vector<PeSectionSpec> sections;
};

inline void put16(fakefw::Bytes &b, size_t at, uint16_t v) { memcpy(b.data() + at, &v, 2); }
inline void put32(fakefw::Bytes &b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }

constexpr size_t PE_OFFSET = 0x40;
constexpr size_t PE_SECTION_TABLE = PE_OFFSET + 0x18 + 0xF0;

inline fakefw::Bytes build_pe(const PeSpec &spec) {
    uint32_t end = 0x1000;
    std::vector<uint32_t> addresses;
    for (const PeSectionSpec &s : spec.sections) {
        uint32_t va = s.virtual_address ? s.virtual_address : end;
        addresses.push_back(va);
        uint32_t vsize = s.virtual_size ? s.virtual_size : (uint32_t)s.data.size();
        uint32_t span = (uint32_t)std::max<size_t>(vsize, s.data.size());
        uint32_t next = (va + span + 0xFFF) & ~0xFFFu;
        if (next > end) end = next;
    }
    fakefw::Bytes b(end, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3C, PE_OFFSET);
    memcpy(b.data() + PE_OFFSET, "PE\0\0", 4);
    put16(b, PE_OFFSET + 4, spec.machine);
    put16(b, PE_OFFSET + 6, (uint16_t)spec.sections.size());
    put16(b, PE_OFFSET + 0x14, 0xF0);
    put16(b, PE_OFFSET + 0x16, 0x2022);
    put16(b, PE_OFFSET + 0x18, 0x20B);
    put32(b, PE_OFFSET + 0x18 + 16, spec.sections.empty() ? 0 : addresses[0]);  // entry
    put32(b, PE_OFFSET + 0x18 + 32, 0x1000);                                    // section alignment
    put32(b, PE_OFFSET + 0x18 + 36, 0x1000);                                    // file alignment
    put16(b, PE_OFFSET + 0x44, spec.major_image_version);
    put32(b, PE_OFFSET + 0x50, spec.size_of_image ? spec.size_of_image : end);
    put32(b, PE_OFFSET + 0x54, 0x1000);  // size of headers
    put16(b, PE_OFFSET + 0x18 + 68, spec.subsystem);
    put32(b, PE_OFFSET + 0x18 + 108, 16);  // data directories
    for (size_t i = 0; i < spec.sections.size(); i++) {
        const PeSectionSpec &s = spec.sections[i];
        size_t h = PE_SECTION_TABLE + i * 40;
        memcpy(b.data() + h, s.name.data(), std::min<size_t>(8, s.name.size()));
        uint32_t vsize = s.virtual_size ? s.virtual_size : (uint32_t)s.data.size();
        put32(b, h + 8, vsize);
        put32(b, h + 12, addresses[i]);
        put32(b, h + 16, (uint32_t)s.data.size());
        put32(b, h + 20, addresses[i]);
        put32(b, h + 36, 0x40000040);  // initialized data, readable
        if (addresses[i] + s.data.size() <= b.size()) memcpy(b.data() + addresses[i], s.data.data(), s.data.size());
    }
    return b;
}

// A .compat record {type, size, machine, entry}: 8 bytes, or `size` bytes
// when that is smaller (the rest of the record is cut off); records whose
// size says more than 8 bytes get their padding from the caller.
inline void append_compat(fakefw::Bytes &compat, uint8_t type, uint8_t size, uint16_t machine, uint32_t entry) {
    size_t at = compat.size();
    compat.resize(at + 8);
    compat[at] = type;
    compat[at + 1] = size;
    memcpy(compat.data() + at + 2, &machine, 2);
    memcpy(compat.data() + at + 4, &entry, 4);
    if (size > 0 && size < 8) compat.resize(at + size);
}

// Small PE32+/PE32 images for tests: headers, a section table and the
// section contents, laid out the way a linker would (file alignment 0x200,
// section alignment 0x1000), or with every section at file offset == RVA so
// that the file bytes are also the image as loaded. No code, no relocations.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "efi/types.h"

namespace fakefw {

struct PeSection {
    std::string name;  // at most 8 bytes
    std::vector<UINT8> data;
    UINT32 virtual_size = 0;              // 0: the data size
    UINT32 virtual_address = 0;           // 0: on the page after the previous section
    UINT32 characteristics = 0x40000040;  // initialized data, readable
};

struct PeSpec {
    UINT16 machine = 0x8664;
    UINT16 subsystem = 10;  // EFI application
    UINT16 major_image_version = 1;
    UINT32 entry_point = 0;  // RVA
    bool pe32 = false;       // PE32 (IA32) optional header instead of PE32+
    // Every section's raw data at file offset == RVA (file alignment 0x1000,
    // headers 0x1000): the file bytes are the image as loaded, as a unified
    // image in memory or a kernel image whose bytes run where they lie.
    bool file_offset_is_rva = false;
    UINT32 size_of_image = 0;  // 0: up to the end of the last section
    std::vector<PeSection> sections;
};

std::vector<UINT8> build_pe(const PeSpec &spec);

// RVA at which build_pe placed section i.
UINT32 pe_section_rva(const PeSpec &spec, size_t i);

// Where build_pe puts the PE header and the section table (PE32+), for tests
// that break a header on purpose.
constexpr size_t PE_OFFSET = 0x40;
constexpr size_t PE_SECTION_TABLE = PE_OFFSET + 0x18 + 0xF0;

inline void put16(std::vector<UINT8> &b, size_t at, UINT16 v) { memcpy(b.data() + at, &v, 2); }
inline void put32(std::vector<UINT8> &b, size_t at, UINT32 v) { memcpy(b.data() + at, &v, 4); }

// Appends a .compat record {type, size, machine, entry}: 8 bytes, or `size`
// bytes when that is smaller (the rest of the record is cut off); records
// whose size says more than 8 bytes get their padding from the caller.
void append_compat(std::vector<UINT8> &compat, UINT8 type, UINT8 size, UINT16 machine, UINT32 entry);

}  // namespace fakefw

// Small PE32+/PE32 images for tests: headers, a section table and the
// section contents, laid out the way a linker would (file alignment 0x200,
// section alignment 0x1000). No code, no relocations.
#pragma once

#include <string>
#include <vector>

#include "efi/types.h"

namespace fakefw {

struct PeSection {
    std::string name;  // at most 8 bytes
    std::vector<UINT8> data;
    UINT32 virtual_size = 0;              // 0: the data size
    UINT32 characteristics = 0x40000040;  // initialized data, readable
};

struct PeSpec {
    UINT16 machine = 0x8664;
    UINT16 subsystem = 10;  // EFI application
    UINT16 major_image_version = 1;
    UINT32 entry_point = 0;  // RVA
    bool pe32 = false;       // PE32 (IA32) optional header instead of PE32+
    std::vector<PeSection> sections;
};

std::vector<UINT8> build_pe(const PeSpec &spec);

// RVA at which build_pe placed section i.
UINT32 pe_section_rva(const PeSpec &spec, size_t i);

}  // namespace fakefw

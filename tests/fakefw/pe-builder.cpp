// PE images for tests.
#include "fakefw/pe-builder.h"

#include <cstring>

namespace fakefw {

static UINT32 align_up(UINT32 v, UINT32 a) { return (v + a - 1) & ~(a - 1); }

static void put(std::vector<UINT8> &b, size_t at, UINT64 v, int width) {
    for (int i = 0; i < width; i++) b[at + i] = (UINT8)(v >> (8 * i));
}

UINT32 pe_section_rva(const PeSpec &spec, size_t index) {
    UINT32 rva = 0x1000;
    for (size_t i = 0; i < index; i++) {
        const PeSection &s = spec.sections[i];
        UINT32 size = s.virtual_size ? s.virtual_size : (UINT32)s.data.size();
        rva += align_up(size ? size : 1, 0x1000);
    }
    return rva;
}

std::vector<UINT8> build_pe(const PeSpec &spec) {
    const UINT32 pe = 0x40, coff = pe + 4, opt = coff + 20;
    const UINT32 opt_size = spec.pe32 ? 224 : 240;
    const UINT32 table = opt + opt_size;
    const UINT32 headers = align_up(table + 40 * (UINT32)spec.sections.size(), 0x200);
    UINT32 file_end = headers;
    for (auto &s : spec.sections) file_end += align_up((UINT32)s.data.size(), 0x200);
    std::vector<UINT8> b(file_end, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put(b, 0x3C, pe, 4);
    memcpy(&b[pe], "PE\0\0", 4);
    put(b, coff + 0, spec.machine, 2);
    put(b, coff + 2, spec.sections.size(), 2);
    put(b, coff + 16, opt_size, 2);
    put(b, coff + 18, spec.pe32 ? 0x0102 : 0x0022, 2);  // executable (+32-bit machine / large address aware)
    put(b, opt + 0, spec.pe32 ? 0x10b : 0x20b, 2);
    put(b, opt + 16, spec.entry_point, 4);
    if (spec.pe32)
        put(b, opt + 28, 0x10000000, 4);
    else
        put(b, opt + 24, 0x140000000ull, 8);
    put(b, opt + 32, 0x1000, 4);
    put(b, opt + 36, 0x200, 4);
    put(b, opt + 44, spec.major_image_version, 2);
    UINT32 size_of_image = spec.sections.empty() ? 0x1000 : pe_section_rva(spec, spec.sections.size());
    put(b, opt + 56, size_of_image, 4);
    put(b, opt + 60, headers, 4);
    put(b, opt + 68, spec.subsystem, 2);
    put(b, opt + (spec.pe32 ? 92 : 108), 16, 4);  // NumberOfRvaAndSizes
    UINT32 raw = headers;
    for (size_t i = 0; i < spec.sections.size(); i++) {
        const PeSection &s = spec.sections[i];
        UINT32 at = table + 40 * (UINT32)i;
        memcpy(&b[at], s.name.data(), s.name.size() < 8 ? s.name.size() : 8);
        put(b, at + 8, s.virtual_size ? s.virtual_size : s.data.size(), 4);
        put(b, at + 12, pe_section_rva(spec, i), 4);
        put(b, at + 16, align_up((UINT32)s.data.size(), 0x200), 4);
        put(b, at + 20, s.data.empty() ? 0 : raw, 4);
        put(b, at + 36, s.characteristics, 4);
        if (!s.data.empty()) memcpy(&b[raw], s.data.data(), s.data.size());
        raw += align_up((UINT32)s.data.size(), 0x200);
    }
    return b;
}

}  // namespace fakefw

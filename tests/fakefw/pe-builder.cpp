// PE images for tests.
#include "fakefw/pe-builder.h"

#include <cstring>

namespace fakefw {

// The alignment must be a power of two. For example, 0x201 aligned to 0x200 gives 0x400, and 0x400
// stays as it is.
static UINT32 align_up(UINT32 v, UINT32 a) { return (v + a - 1) & ~(a - 1); }

// Stores the low width bytes of v in little-endian order, as PE fields require. The caller makes
// sure they fit in b.
static void put(std::vector<UINT8> &b, size_t at, UINT64 v, int width) {
    for (int i = 0; i < width; i++) b[at + i] = (UINT8)(v >> (8 * i));
}

// The RVA of every section and the end of the last one. Linked: each section
// takes the pages of its size (at least one). File offset == RVA: a section
// spans the larger of its data and its virtual size, and may take none.
static std::vector<UINT32> section_rvas(const PeSpec &spec, UINT32 *image_end) {
    std::vector<UINT32> rvas;
    UINT32 end = 0x1000;
    for (const PeSection &s : spec.sections) {
        UINT32 size = s.virtual_size ? s.virtual_size : (UINT32)s.data.size();
        UINT32 rva = s.virtual_address ? s.virtual_address : end;
        UINT32 span = spec.file_offset_is_rva ? (size > s.data.size() ? size : (UINT32)s.data.size())
                                              : (size ? size : 1);
        UINT32 next = align_up(rva + span, 0x1000);
        // The end only grows, so a section with an explicit lower address does not pull later ones
        // back over earlier ones.
        if (next > end) end = next;
        rvas.push_back(rva);
    }
    *image_end = end;
    return rvas;
}

// An index past the last section gives the end of the image, which is where the next section would
// go.
UINT32 pe_section_rva(const PeSpec &spec, size_t index) {
    UINT32 end;
    std::vector<UINT32> rvas = section_rvas(spec, &end);
    return index < rvas.size() ? rvas[index] : end;
}

std::vector<UINT8> build_pe(const PeSpec &spec) {
    // With PE_OFFSET 0x40 the COFF header is at 0x44 and the optional header at 0x58. The section
    // table follows at 0x148 for PE32+ and at 0x138 for PE32, whose optional header is 16 bytes
    // shorter.
    const UINT32 pe = PE_OFFSET, coff = pe + 4, opt = coff + 20;
    const UINT32 opt_size = spec.pe32 ? 224 : 240;
    const UINT32 table = opt + opt_size;
    const bool at_rva = spec.file_offset_is_rva;
    UINT32 image_end;
    std::vector<UINT32> rvas = section_rvas(spec, &image_end);
    // Two PE32+ sections end the table at 0x198, so the headers take 0x200 bytes in the linked
    // layout.
    const UINT32 headers = at_rva ? 0x1000 : align_up(table + 40 * (UINT32)spec.sections.size(), 0x200);
    UINT32 file_end = headers;
    if (at_rva)
        file_end = image_end;
    else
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
    // ImageBase is 4 bytes at offset 28 in PE32, after BaseOfData; PE32+ drops that field and has
    // 8 bytes at 24.
    if (spec.pe32)
        put(b, opt + 28, 0x10000000, 4);
    else
        put(b, opt + 24, 0x140000000ull, 8);
    put(b, opt + 32, 0x1000, 4);
    put(b, opt + 36, at_rva ? 0x1000 : 0x200, 4);
    put(b, opt + 44, spec.major_image_version, 2);
    UINT32 size_of_image = spec.size_of_image ? spec.size_of_image : image_end;
    put(b, opt + 56, size_of_image, 4);
    put(b, opt + 60, headers, 4);
    put(b, opt + 68, spec.subsystem, 2);
    put(b, opt + (spec.pe32 ? 92 : 108), 16, 4);  // NumberOfRvaAndSizes
    UINT32 raw = headers;
    for (size_t i = 0; i < spec.sections.size(); i++) {
        const PeSection &s = spec.sections[i];
        UINT32 at = table + 40 * (UINT32)i;
        UINT32 raw_size = at_rva ? (UINT32)s.data.size() : align_up((UINT32)s.data.size(), 0x200);
        UINT32 raw_at = at_rva ? rvas[i] : raw;
        memcpy(&b[at], s.name.data(), s.name.size() < 8 ? s.name.size() : 8);
        put(b, at + 8, s.virtual_size ? s.virtual_size : s.data.size(), 4);
        put(b, at + 12, rvas[i], 4);
        put(b, at + 16, raw_size, 4);
        put(b, at + 20, s.data.empty() && !at_rva ? 0 : raw_at, 4);
        put(b, at + 36, s.characteristics, 4);
        // The 64-bit sum cannot wrap. A section at 0xFFFFF000 with 0x1000 bytes wraps the 32-bit
        // layout and leaves the file too short, so its data is skipped.
        if (!s.data.empty() && (UINT64)raw_at + s.data.size() <= b.size())
            memcpy(&b[raw_at], s.data.data(), s.data.size());
        // In the linked layout raw data is packed in table order; an empty section adds nothing.
        if (!at_rva) raw += raw_size;
    }
    return b;
}

void append_compat(std::vector<UINT8> &compat, UINT8 type, UINT8 size, UINT16 machine, UINT32 entry) {
    size_t at = compat.size();
    compat.resize(at + 8);
    compat[at] = type;
    compat[at + 1] = size;
    memcpy(compat.data() + at + 2, &machine, 2);
    memcpy(compat.data() + at + 4, &entry, 4);
    // The full record is written first and then cut: size 5 keeps the type, size, machine and
    // first entry byte. Size 0 keeps all 8 bytes.
    if (size > 0 && size < 8) compat.resize(at + size);
}

}  // namespace fakefw

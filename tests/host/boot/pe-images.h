// Images in memory for the section lookups: made up header by header, or
// loaded from PE file bytes as a firmware loader would.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boot/pe.h"
#include "fakefw/fakefw.h"

// One section of a made-up image. va 0 places it on the next free page;
// raw_size/raw_ptr are only recorded in the header.
struct SectionSpec {
    std::string name;  // up to 8 characters, copied without a NUL when 8 long
    std::string data;
    uint32_t vsize = UINT32_MAX;  // UINT32_MAX: data.size()
    uint32_t va = 0;
    uint32_t raw_size = UINT32_MAX;  // UINT32_MAX: data.size()
    uint32_t raw_ptr = 0x400;
};

// An image as the firmware would have loaded it: headers at offset 0, each
// section's data at its VirtualAddress, SizeOfImage bytes in all.
struct MemoryImage {
    static constexpr uint32_t PE_OFFSET = 0x80;
    static constexpr uint16_t OPTIONAL_HEADER_SIZE = 0xF0;

    std::vector<uint8_t> bytes;

    explicit MemoryImage(const std::vector<SectionSpec> &sections, uint16_t machine = PE_MACHINE_X64,
                         uint32_t size_of_image = 0) {
        uint32_t next_va = 0x1000;
        std::vector<PeSectionHeader> headers;
        for (const SectionSpec &s : sections) {
            PeSectionHeader h = {};
            memcpy(h.Name, s.name.data(), s.name.size() < 8 ? s.name.size() : 8);
            h.VirtualSize = s.vsize == UINT32_MAX ? (uint32_t)s.data.size() : s.vsize;
            h.VirtualAddress = s.va ? s.va : next_va;
            h.SizeOfRawData = s.raw_size == UINT32_MAX ? (uint32_t)s.data.size() : s.raw_size;
            h.PointerToRawData = s.raw_ptr;
            h.Characteristics = 0x40000040;
            uint32_t end = h.VirtualAddress + (uint32_t)s.data.size();
            if (h.VirtualAddress + h.VirtualSize > end) end = h.VirtualAddress + h.VirtualSize;
            next_va = (end + 0xFFF) & ~0xFFFu;
            if (next_va <= h.VirtualAddress) next_va = h.VirtualAddress + 0x1000;
            headers.push_back(h);
        }
        uint32_t image_size = size_of_image ? size_of_image : next_va;
        uint32_t data_end = next_va;
        bytes.assign(image_size > data_end ? image_size : data_end, 0);

        DosFileHeader *dos = (DosFileHeader *)bytes.data();
        dos->Magic[0] = 'M';
        dos->Magic[1] = 'Z';
        dos->ExeHeader = PE_OFFSET;
        PeFileHeader *pe = this->pe();
        memcpy(pe->Magic, "PE\0\0", 4);
        pe->Machine = machine;
        pe->NumberOfSections = (uint16_t)headers.size();
        pe->SizeOfOptionalHeader = OPTIONAL_HEADER_SIZE;
        pe->OptionalHeaderMagic = PE_OPTIONAL_MAGIC_PE32PLUS;
        pe->SectionAlignment = 0x1000;
        pe->FileAlignment = 0x200;
        pe->SizeOfImage = image_size;
        pe->SizeOfHeaders = 0x400;
        if (!headers.empty()) memcpy(table(), headers.data(), headers.size() * sizeof(PeSectionHeader));
        for (size_t i = 0; i < sections.size(); i++)
            memcpy(bytes.data() + headers[i].VirtualAddress, sections[i].data.data(), sections[i].data.size());
    }

    const void *base() const { return bytes.data(); }
    uint64_t address() const { return (uint64_t)(uintptr_t)bytes.data(); }
    PeFileHeader *pe() { return (PeFileHeader *)(bytes.data() + PE_OFFSET); }
    PeSectionHeader *table() { return (PeSectionHeader *)(bytes.data() + PE_OFFSET + 0x18 + OPTIONAL_HEADER_SIZE); }
    size_t count() { return pe()->NumberOfSections; }
    uint64_t image_size() { return pe()->SizeOfImage; }

    // Contents a record points at (memory fields).
    std::string contents(const SectionSpan &span) const {
        return std::string((const char *)bytes.data() + span.memory_offset, span.memory_size);
    }
};

// A section vector filled for the unified section list.
struct SectionVector {
    SectionSpan spans[UNIFIED_SECTION_COUNT] = {};
    SectionSpan &operator[](UnifiedSection i) { return spans[i]; }
    bool present(UnifiedSection i) const { return spans[i].memory_size > 0; }
};

// The image a firmware loader would make of PE file bytes: the headers, then
// each section's raw data at its RVA, zero-filled up to SizeOfImage.
inline fakefw::Bytes load_pe(const fakefw::Bytes &file) {
    auto rd32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, &file[at], 4);
        return v;
    };
    auto rd16 = [&](size_t at) {
        uint16_t v;
        memcpy(&v, &file[at], 2);
        return v;
    };
    uint32_t pe = rd32(0x3C), opt = pe + 24;
    uint32_t size_of_image = rd32(opt + 56), size_of_headers = rd32(opt + 60);
    uint32_t table = opt + rd16(pe + 20);
    fakefw::Bytes image(size_of_image, 0);
    memcpy(image.data(), file.data(), size_of_headers);
    for (uint16_t i = 0; i < rd16(pe + 6); i++) {
        uint32_t at = table + 40 * i;
        uint32_t vsize = rd32(at + 8), rva = rd32(at + 12), raw_size = rd32(at + 16), raw = rd32(at + 20);
        uint32_t n = std::min(vsize, raw_size);
        if (raw) memcpy(&image[rva], &file[raw], n);
    }
    return image;
}

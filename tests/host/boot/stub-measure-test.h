// The shared stub fixture and small helpers for bytes and UTF-16 text.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fakefw/fakefw.h"
#include "stub-firmware-test.h"

using fakefw::Bytes;

class StubMeasureTest : public StubFirmwareTest {};

// UTF-16LE bytes of text followed by its NUL.
inline Bytes u16z(std::u16string_view text) {
    Bytes b = fakefw::bytes_of(text);
    b.push_back(0);
    b.push_back(0);
    return b;
}

// The characters of text followed by a NUL.
inline Bytes z(std::string_view text) {
    Bytes b = fakefw::bytes_of(text);
    b.push_back(0);
    return b;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline bool contains(const Bytes &haystack, const Bytes &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The image a firmware loader would make of PE file bytes: the headers, then
// each section's raw data at its RVA, zero-filled up to SizeOfImage.
inline Bytes load_pe(const Bytes &file) {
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
    Bytes image(size_of_image, 0);
    memcpy(image.data(), file.data(), size_of_headers);
    for (uint16_t i = 0; i < rd16(pe + 6); i++) {
        uint32_t at = table + 40 * i;
        uint32_t vsize = rd32(at + 8), rva = rd32(at + 12), raw_size = rd32(at + 16), raw = rd32(at + 20);
        uint32_t n = std::min(vsize, raw_size);
        if (raw) memcpy(&image[rva], &file[raw], n);
    }
    return image;
}

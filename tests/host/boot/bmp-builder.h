// Bitmap files written field by field, so that tests can make any of them.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "fakefw/fakefw.h"

struct BmpBuilder {
    uint32_t width = 1, height = 1;
    uint16_t bits = 24;
    uint32_t compression = 0;
    uint32_t dib_size = 40;
    uint32_t colours_used = 0;
    uint32_t masks[4] = {};           // red, green, blue, alpha: written when the DIB header has room
    std::vector<uint32_t> palette;    // 0x00RRGGBB entries, written between the headers and the pixels
    fakefw::Bytes gap;                // written instead of the palette when not empty
    std::vector<fakefw::Bytes> rows;  // stored order (bottom row first), each padded to 4 bytes here

    fakefw::Bytes build() const {
        // Room for every field of a 40-byte DIB header; a shorter header
        // loses the fields beyond it below.
        fakefw::Bytes b(14 + (dib_size > 40 ? dib_size : 40), 0);
        b[0] = 'B';
        b[1] = 'M';
        put32(b, 14, dib_size);
        put32(b, 18, width);
        put32(b, 22, height);
        put16(b, 26, 1);
        put16(b, 28, bits);
        put32(b, 30, compression);
        put32(b, 46, colours_used);
        b.resize(14 + dib_size);
        for (int i = 0; i < 4; i++)
            if (14 + dib_size >= 54 + 4 * (size_t)(i + 1)) put32(b, 54 + 4 * i, masks[i]);
        if (!gap.empty()) b.insert(b.end(), gap.begin(), gap.end());
        for (uint32_t c : palette) b.insert(b.end(), {(uint8_t)c, (uint8_t)(c >> 8), (uint8_t)(c >> 16), 0});
        put32(b, 10, (uint32_t)b.size());
        for (const fakefw::Bytes &row : rows) {
            b.insert(b.end(), row.begin(), row.end());
            while ((b.size() - get32(b, 10)) % 4) b.push_back(0);
        }
        put32(b, 2, (uint32_t)b.size());
        return b;
    }

    static void put16(fakefw::Bytes &b, size_t at, uint16_t v) { memcpy(b.data() + at, &v, 2); }
    static void put32(fakefw::Bytes &b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
    static uint32_t get32(const fakefw::Bytes &b, size_t at) {
        uint32_t v;
        memcpy(&v, b.data() + at, 4);
        return v;
    }
};

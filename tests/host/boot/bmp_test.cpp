// The bitmap subset: which files are refused, and what every accepted depth
// turns into.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>

#include "bmp-builder.h"
#include "boot/bmp.h"
#include "stub-test.h"

using fakefw::Bytes;

class BmpTest : public StubTest {};

namespace {

// Rows of zero bytes enough for the bitmap's depth.
BmpBuilder blank(uint32_t width, uint32_t height, uint16_t bits) {
    BmpBuilder b;
    b.width = width;
    b.height = height;
    b.bits = bits;
    // Rounds the bits of a row up to whole bytes: 3 pixels at 24 bits are 9 bytes, 3 pixels at 2
    // bits are 1 byte. The padding to 4 bytes is left to build().
    b.rows.assign(height, Bytes((width * bits + 7) / 8, 0));
    // A full palette of black, 256 entries or 1024 bytes at 8 bits. colours_used stays 0, which
    // stands for the full number.
    if (bits <= 8) b.palette.assign(1u << bits, 0);
    return b;
}

// Parses a whole file. Without an image the result goes to a local one, for cases where only the
// status matters.
EFI_STATUS parse(const Bytes &file, BmpImage *image = nullptr) {
    BmpImage ignored;
    return bmp_parse(file.data(), file.size(), image ? image : &ignored);
}

}  // namespace

TEST_F(BmpTest, Validation) {
    struct Case {
        const char *what;
        std::function<Bytes()> make;
        EFI_STATUS expected;
    };
    auto with = [](std::function<void(BmpBuilder &)> change, uint16_t bits = 24) {
        return [=] {
            BmpBuilder b = blank(3, 2, bits);
            change(b);
            return b.build();
        };
    };
    auto patched = [](std::function<void(Bytes &)> change, uint16_t bits = 24) {
        return [=] {
            Bytes file = blank(3, 2, bits).build();
            change(file);
            return file;
        };
    };
    const Case cases[] = {
        {"24-bit", with([](BmpBuilder &) {}), EFI_SUCCESS},
        {"53 bytes",
         [] {
             Bytes file = blank(1, 1, 24).build();
             file.resize(53);
             return file;
         },
         EFI_INVALID_PARAMETER},
        {"no signature", patched([](Bytes &f) { f[1] = 'A'; }), EFI_INVALID_PARAMETER},
        {"file size one byte more than the section",
         patched([](Bytes &f) { BmpBuilder::put32(f, 2, (uint32_t)f.size() + 1); }), EFI_INVALID_PARAMETER},
        {"file size one byte less than the section",
         patched([](Bytes &f) { BmpBuilder::put32(f, 2, (uint32_t)f.size() - 1); }), EFI_INVALID_PARAMETER},
        {"pixel data offset beyond the file",
         patched([](Bytes &f) { BmpBuilder::put32(f, 10, (uint32_t)f.size() + 1); }), EFI_INVALID_PARAMETER},
        {"core header of 12 bytes", with([](BmpBuilder &b) { b.dib_size = 12; }), EFI_INVALID_PARAMETER},
        {"8-bit run-length", with([](BmpBuilder &b) { b.compression = 1; }, 8), EFI_INVALID_PARAMETER},
        {"24-bit bit fields", with([](BmpBuilder &b) { b.compression = 3; }), EFI_INVALID_PARAMETER},
        {"2 bits per pixel", with([](BmpBuilder &) {}, 2), EFI_INVALID_PARAMETER},
        {"64 bits per pixel", patched([](Bytes &f) { BmpBuilder::put16(f, 28, 64); }), EFI_INVALID_PARAMETER},
        {"top-down (negative) height", patched([](Bytes &f) { BmpBuilder::put32(f, 22, (uint32_t)-2); }),
         EFI_INVALID_PARAMETER},
        {"one pixel row short", with([](BmpBuilder &b) { b.rows.pop_back(); }), EFI_INVALID_PARAMETER},
        // Row 2^33 bytes, times 2^31 rows: 2^64, which wraps to 0 needed bytes.
        {"2^31 x 2^31 at 32 bits",
         [] {
             BmpBuilder b = blank(1, 1, 32);
             b.rows.assign(4, Bytes(4, 0));
             Bytes f = b.build();
             BmpBuilder::put32(f, 18, 0x80000000);
             BmpBuilder::put32(f, 22, 0x80000000);
             return f;
         },
         EFI_INVALID_PARAMETER},
        {"pixel data beyond 64 MiB",
         [] {
             BmpBuilder b = blank(4096, 1, 32);
             Bytes f = b.build();
             BmpBuilder::put32(f, 22, 4097);  // 4097 rows of 16 KiB
             f.resize(f.size() + 4096ull * 4096 * 4);
             BmpBuilder::put32(f, 2, (uint32_t)f.size());
             return f;
         },
         EFI_INVALID_PARAMETER},
        {"pixels inside the headers", patched([](Bytes &f) { BmpBuilder::put32(f, 10, 53); }), EFI_INVALID_PARAMETER},
        // 14 + 0xFFFFFFF2 wraps to 0 in 32 bits.
        {"DIB size that wraps the header end", patched([](Bytes &f) { BmpBuilder::put32(f, 14, 0xFFFFFFF2); }),
         EFI_INVALID_PARAMETER},
        {"8-bit, colours used 0: 1024 palette bytes", with([](BmpBuilder &) {}, 8), EFI_SUCCESS},
        {"8-bit, colours used 0: 1020 palette bytes", with([](BmpBuilder &b) { b.palette.pop_back(); }, 8),
         EFI_INVALID_PARAMETER},
        {"8-bit, colours used 16: 64 palette bytes",
         with([](BmpBuilder &b) { b.colours_used = 16, b.palette.resize(16); }, 8), EFI_SUCCESS},
        {"8-bit, colours used 16: 1024 palette bytes", with([](BmpBuilder &b) { b.colours_used = 16; }, 8),
         EFI_INVALID_PARAMETER},
        // 0x40000001 x 4 wraps to 4 in 32 bits.
        {"8-bit, colours used 0x40000001: 4 palette bytes",
         with([](BmpBuilder &b) { b.colours_used = 0x40000001, b.palette.resize(1); }, 8), EFI_INVALID_PARAMETER},
        {"8-bit without a palette", with([](BmpBuilder &b) { b.palette.clear(); }, 8), EFI_SUCCESS},
        {"24-bit with colours used 2 and 8 bytes between",
         with([](BmpBuilder &b) { b.colours_used = 2, b.gap = Bytes(8, 0); }), EFI_SUCCESS},
        // Masks after a 40-byte header look like a palette of 0 colours.
        {"32-bit bit fields with masks after a 40-byte header",
         with([](BmpBuilder &b) { b.compression = 3, b.gap = Bytes(12, 0xFF); }, 32), EFI_INVALID_PARAMETER},
        {"32-bit with a 108-byte header and zero masks", with([](BmpBuilder &b) { b.dib_size = 108; }, 32),
         EFI_UNSUPPORTED},
        {"32-bit, red mask all ones",
         with([](BmpBuilder &b) { b.dib_size = 56, b.masks[0] = ~0u, b.masks[1] = 0xFF00, b.masks[2] = 0xFF; }, 32),
         EFI_UNSUPPORTED},
        {"32-bit, alpha mask all ones",
         with(
             [](BmpBuilder &b) {
                 b.dib_size = 56, b.masks[0] = 0xFF0000, b.masks[1] = 0xFF00, b.masks[2] = 0xFF, b.masks[3] = ~0u;
             },
             32),
         EFI_UNSUPPORTED},
        {"32-bit, alpha mask 0 is no alpha",
         with([](BmpBuilder &b) { b.dib_size = 56, b.masks[0] = 0xFF0000, b.masks[1] = 0xFF00, b.masks[2] = 0xFF; },
              32),
         EFI_SUCCESS},
        {"24-bit with a 108-byte header: masks are not read", with([](BmpBuilder &b) { b.dib_size = 108; }),
         EFI_SUCCESS},
        // Nothing to show; with 2^32 - 1 rows of 0 bytes the conversion would
        // walk them all.
        {"width 0", with([](BmpBuilder &b) { b.width = 0, b.rows.assign(2, Bytes()); }), EFI_INVALID_PARAMETER},
        {"width 0, height 2^32 - 1",
         patched([](Bytes &f) { BmpBuilder::put32(f, 18, 0), BmpBuilder::put32(f, 22, UINT32_MAX); }),
         EFI_INVALID_PARAMETER},
        {"height 0", with([](BmpBuilder &b) { b.height = 0, b.rows.clear(); }), EFI_INVALID_PARAMETER},
        // Channels of more than 8 bits would scale by 0 and come out black.
        {"32-bit 10-10-10-2",
         with(
             [](BmpBuilder &b) {
                 b.dib_size = 56, b.compression = 3, b.masks[0] = 0x3FF00000, b.masks[1] = 0xFFC00, b.masks[2] = 0x3FF,
                 b.masks[3] = 0xC0000000;
             },
             32),
         EFI_UNSUPPORTED},
        {"32-bit, 9-bit green",
         with(
             [](BmpBuilder &b) {
                 b.dib_size = 52, b.compression = 3, b.masks[0] = 0xFF000000, b.masks[1] = 0xFF8000, b.masks[2] = 0xFF;
             },
             32),
         EFI_UNSUPPORTED},
        {"32-bit, 9-bit alpha",
         with(
             [](BmpBuilder &b) {
                 b.dib_size = 56, b.compression = 3, b.masks[0] = 0xFF0000, b.masks[1] = 0xFF00, b.masks[2] = 0xFF,
                 b.masks[3] = 0xFF800000;
             },
             32),
         EFI_UNSUPPORTED},
        {"16-bit 5-6-5",
         with(
             [](BmpBuilder &b) {
                 b.dib_size = 52, b.compression = 3, b.masks[0] = 0xF800, b.masks[1] = 0x7E0, b.masks[2] = 0x1F;
             },
             16),
         EFI_SUCCESS},
        {"32-bit 8-8-8-8",
         with(
             [](BmpBuilder &b) {
                 b.dib_size = 56, b.compression = 3, b.masks[0] = 0xFF0000, b.masks[1] = 0xFF00, b.masks[2] = 0xFF,
                 b.masks[3] = 0xFF000000;
             },
             32),
         EFI_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.make()), c.expected);
    }
}

TEST_F(BmpTest, Conversion) {
    // The backdrop for blending. It also serves where the result is black: over a black backdrop a
    // pixel that was never written would look right.
    const EFI_GRAPHICS_OUTPUT_BLT_PIXEL grey = {0xC0, 0xC0, 0xC0, 0x5A};
    struct Case {
        const char *what;
        BmpBuilder bmp;
        std::vector<uint32_t> expected;  // 0x00RRGGBB, top row first; reserved bytes must stay 0x5A
        EFI_GRAPHICS_OUTPUT_BLT_PIXEL background = {0, 0, 0, 0x5A};
    };
    // Rows are given as the file stores them, bottom row first, while `expected` starts at the
    // top. In the 24-bit case the bytes 03 02 01 are blue, green and red of the lower pixel, so
    // 0x010203 comes second.
    auto make = [](uint32_t w, uint32_t h, uint16_t bits, std::vector<Bytes> rows) {
        BmpBuilder b;
        b.width = w, b.height = h, b.bits = bits, b.rows = rows;
        return b;
    };
    // colours_used follows the size, so a short palette is valid. With one entry, index 255 points
    // beyond it and the file still parses.
    auto with_palette = [](BmpBuilder b, std::vector<uint32_t> palette) {
        b.palette = palette;
        b.colours_used = (uint32_t)palette.size();
        return b;
    };
    // A header of 52 bytes has room for three masks and one of 56 for four; build() drops a mask
    // that does not fit.
    auto with_masks = [](BmpBuilder b, uint32_t dib, std::array<uint32_t, 4> m) {
        b.dib_size = dib;
        for (int i = 0; i < 4; i++) b.masks[i] = m[i];
        b.compression = 3;
        return b;
    };
    // The blended values come from (alpha x colour + (255 - alpha) x backdrop) >> 8. Opaque 255
    // gives 65025 >> 8 = 254, and full transparency over 0xC0 gives 48960 >> 8 = 191, or 0xBF.
    // Five-bit channels are shifted up and not stretched: 31 becomes 248, then 63240 >> 8 = 247,
    // or 0xF7. Six-bit 63 becomes 252 and ends as 0xFB. Half over grey gives red 57024 >> 8 = 222
    // and 95 for the other two.
    const Case cases[] = {
        // Width 10: the second byte's last six bits are left unused.
        {"1-bit, most significant bit first",
         with_palette(make(10, 2, 1, {{0b10110000, 0b01111111}, {0b01000000, 0b10000000}}), {0x000000, 0xFFFFFF}),
         {0, 0xFFFFFF, 0, 0, 0, 0, 0, 0, 0xFFFFFF, 0, 0xFFFFFF, 0, 0xFFFFFF, 0xFFFFFF, 0, 0, 0, 0, 0, 0xFFFFFF}},
        {"4-bit, high nibble first",
         with_palette(make(3, 1, 4, {{0x12, 0x30}}), {0x0, 0x111111, 0x222222, 0x333333}),
         {0x111111, 0x222222, 0x333333}},
        {"8-bit", with_palette(make(2, 1, 8, {{2, 1}}), {0x010203, 0x0A0B0C, 0xA0B0C0}), {0xA0B0C0, 0x0A0B0C}},
        {"8-bit, index beyond the palette reads as black",
         with_palette(make(2, 1, 8, {{0, 255}}), {0x445566}),
         {0x445566, 0},
         grey},
        {"8-bit without a palette: every index is black", make(2, 1, 8, {{0, 7}}), {0, 0}, grey},
        {"24-bit width 1: rows of 4 bytes, bottom row stored first",
         make(1, 2, 24, {{0x03, 0x02, 0x01}, {0x30, 0x20, 0x10}}),
         {0x102030, 0x010203}},
        {"16-bit 555 default", make(2, 1, 16, {{0x00, 0x7C, 0x1F, 0x00}}), {0xF70000, 0x0000F7}},
        {"16-bit 565 bit fields",
         with_masks(make(1, 1, 16, {{0xFF, 0xFF}}), 52, {0xF800, 0x07E0, 0x001F, 0}),
         {0xF7FBF7}},
        {"32-bit default: opaque, 255 comes out as 254", make(1, 1, 32, {{0xFF, 0x80, 0x01, 0x00}}), {0x007FFE}},
        {"32-bit alpha, fully transparent over black",
         with_masks(make(1, 1, 32, {{0xFF, 0xFF, 0xFF, 0x00}}), 56, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
         {0}},
        {"32-bit alpha, fully transparent over grey: 0xBF",
         with_masks(make(1, 1, 32, {{0xFF, 0xFF, 0xFF, 0x00}}), 56, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
         {0xBFBFBF},
         grey},
        {"32-bit alpha, half over grey",
         with_masks(make(1, 1, 32, {{0x00, 0x00, 0xFF, 0x80}}), 56, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}),
         {(uint32_t)((128 * 255 + 127 * 0xC0) >> 8) << 16 | ((127 * 0xC0) >> 8) << 8 | ((127 * 0xC0) >> 8)},
         grey},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = c.bmp.build();
        BmpImage image;
        ASSERT_EQ(parse(file, &image), EFI_SUCCESS);
        // Filled before the conversion, since bmp_to_blt blends with what the buffer already
        // holds.
        std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer(c.bmp.width * c.bmp.height, c.background);
        bmp_to_blt(&image, buffer.data());
        // Stops here if a table row lists the wrong number of pixels, as the loop uses one index
        // for both.
        ASSERT_EQ(buffer.size(), c.expected.size());
        for (size_t i = 0; i < buffer.size(); i++) {
            SCOPED_TRACE(i);
            uint32_t rgb = (uint32_t)buffer[i].Red << 16 | buffer[i].Green << 8 | buffer[i].Blue;
            EXPECT_EQ(rgb, c.expected[i]);
            EXPECT_EQ(buffer[i].Reserved, 0x5A);
        }
    }
}

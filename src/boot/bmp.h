// The subset of Windows bitmap (BMP) files that the splash screen shows:
// uncompressed 1, 4, 8 and 24 bits per pixel, 16 and 32 bits with optional
// colour masks and alpha, rows bottom-up.
#pragma once

#include "efi/efi.h"
#include "efi/protocol/graphics-output.h"

// One colour channel of a 16- or 32-bit pixel value.
struct BmpChannel {
    uint32_t mask;   // 0: the channel is absent (alpha only)
    uint32_t shift;  // trailing zero bits of mask
    uint32_t scale;  // 255 / (2^(set bits of mask) - 1); at most 8 bits are set
};

// A validated bitmap; every pointer lies inside the file it was parsed from.
struct BmpImage {
    uint32_t width, height;
    uint32_t bits_per_pixel;
    uint64_t row_size;         // bytes per stored row, a multiple of 4
    const uint8_t *pixels;     // the bottom row first
    const uint8_t *palette;    // {blue, green, red, reserved} entries; NULL when none
    uint64_t palette_entries;  // indexes from here on read as black
    BmpChannel red, green, blue, alpha;
};

// Pixel data beyond this is never read: such a bitmap is refused.
#define BMP_MAX_PIXEL_BYTES (64u * 1024 * 1024)

// Validates the file of `size` bytes and describes it; EFI_INVALID_PARAMETER
// for anything outside the subset (a width or height of 0 among it),
// EFI_UNSUPPORTED for a colour mask that has no bit set or more than 8.
EFI_STATUS bmp_parse(const void *data, size_t size, BmpImage *ret_image);

// Converts the bitmap into width x height pixels, top row first. The buffer
// holds the background on entry: palette and 24-bit pixels replace blue,
// green and red, 16- and 32-bit pixels are blended over it by their alpha;
// every reserved byte keeps its value.
void bmp_to_blt(const BmpImage *image, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer);

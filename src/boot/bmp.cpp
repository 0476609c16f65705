#include "boot/bmp.h"

#include "boot/log.h"

namespace {

constexpr size_t FILE_HEADER_SIZE = 14;
constexpr size_t MIN_FILE_SIZE = 54;
constexpr uint32_t MIN_DIB_SIZE = 40;
constexpr uint32_t DIB_WITH_COLOUR_MASKS = 52;
constexpr uint32_t DIB_WITH_ALPHA_MASK = 56;
constexpr uint32_t COMPRESSION_NONE = 0;
constexpr uint32_t COMPRESSION_BITFIELDS = 3;

inline uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// A mask with no bit or every bit set has no scale to divide by, and one of
// more than 8 bits would scale by 0 (a 10-10-10-2 bitmap drawn black): the
// splash takes channels of 8 bits at most.
constexpr int CHANNEL_BITS_MAX = 8;
bool channel_from_mask(uint32_t mask, BmpChannel *ret) {
    if (mask == 0 || __builtin_popcount(mask) > CHANNEL_BITS_MAX) return false;
    uint64_t levels = ((uint64_t)1 << __builtin_popcount(mask)) - 1;
    *ret = BmpChannel{mask, (uint32_t)__builtin_ctz(mask), (uint32_t)(255 / levels)};
    return true;
}

bool depth_and_compression_valid(uint32_t bits, uint32_t compression) {
    switch (bits) {
    case 1:
    case 4:
    case 8:
    case 24:
        return compression == COMPRESSION_NONE;
    case 16:
    case 32:
        return compression == COMPRESSION_NONE || compression == COMPRESSION_BITFIELDS;
    default:
        return false;
    }
}

// With the 0x7C00 mask, a full channel gives 31 * 8 = 248.
inline uint8_t channel_value(const BmpChannel &c, uint32_t value) {
    return (uint8_t)(((value & c.mask) >> c.shift) * c.scale);
}

// The shift by 8 stands in for a division by 255: alpha 255 and colour 255 give 65025 >> 8 = 254.
// The weights add up to 255, so the result fits a byte.
inline uint8_t blend(uint32_t alpha, uint32_t colour, uint32_t current) {
    return (uint8_t)((alpha * colour + (255 - alpha) * current) >> 8);
}

void put_palette(const BmpImage *image, uint32_t index, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out) {
    // An image without a palette has zero entries, so each of its indexes ends here and the null
    // palette pointer is not read.
    if (index >= image->palette_entries) {
        out->Blue = out->Green = out->Red = 0;
        return;
    }
    const uint8_t *entry = image->palette + 4 * (size_t)index;
    out->Blue = entry[0];
    out->Green = entry[1];
    out->Red = entry[2];
}

void put_masked(const BmpImage *image, uint32_t value, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out) {
    // Without an alpha mask the pixel counts as opaque.
    uint32_t alpha = image->alpha.mask ? channel_value(image->alpha, value) : 255;
    out->Red = blend(alpha, channel_value(image->red, value), out->Red);
    out->Green = blend(alpha, channel_value(image->green, value), out->Green);
    out->Blue = blend(alpha, channel_value(image->blue, value), out->Blue);
}

}  // namespace

EFI_STATUS bmp_parse(const void *data, size_t size, BmpImage *ret_image) {
    stub_assert(data);
    stub_assert(ret_image);

    const uint8_t *file = (const uint8_t *)data;
    if (size < MIN_FILE_SIZE || file[0] != 'B' || file[1] != 'M') return EFI_INVALID_PARAMETER;
    uint64_t file_size = le32(file + 2);
    uint64_t pixel_offset = le32(file + 10);
    if (file_size != size || pixel_offset > file_size) return EFI_INVALID_PARAMETER;

    uint64_t dib_size = le32(file + 14);
    if (dib_size < MIN_DIB_SIZE) return EFI_INVALID_PARAMETER;

    // An empty bitmap has nothing to show, and a 0 width would have the
    // conversion walk up to 2^32 empty rows.
    uint64_t width = le32(file + 18), height = le32(file + 22);
    if (width == 0 || height == 0) return EFI_INVALID_PARAMETER;
    uint32_t bits = le16(file + 28), compression = le32(file + 30);
    if (!depth_and_compression_valid(bits, compression)) return EFI_INVALID_PARAMETER;

    // 64-bit throughout, and every product checked: a huge width and height
    // must not wrap the pixel bytes needed down to what the file holds.
    uint64_t row_size = (width * bits + 31) / 32 * 4, required;
    if (__builtin_mul_overflow(row_size, height, &required)) return EFI_INVALID_PARAMETER;
    uint64_t available = file_size - pixel_offset;
    if (available > BMP_MAX_PIXEL_BYTES) available = BMP_MAX_PIXEL_BYTES;
    if (available < required) return EFI_INVALID_PARAMETER;

    uint64_t headers_end = FILE_HEADER_SIZE + dib_size;
    if (pixel_offset < headers_end) return EFI_INVALID_PARAMETER;

    // Whatever lies between the headers and the pixels is the palette.
    uint64_t palette_bytes = pixel_offset - headers_end;
    uint64_t colours = le32(file + 46);
    if (colours == 0 && bits <= 8) colours = (uint64_t)1 << bits;
    if (palette_bytes > 0 && palette_bytes != colours * 4) return EFI_INVALID_PARAMETER;

    BmpImage image = {};
    image.width = (uint32_t)width;
    image.height = (uint32_t)height;
    image.bits_per_pixel = bits;
    image.row_size = row_size;
    image.pixels = file + pixel_offset;
    if (bits <= 8 && palette_bytes > 0) {
        image.palette = file + headers_end;
        image.palette_entries = colours;
    }

    if (bits == 16 || bits == 32) {
        uint32_t red = bits == 16 ? 0x7C00 : 0xFF0000, green = bits == 16 ? 0x3E0 : 0xFF00,
                 blue = bits == 16 ? 0x1F : 0xFF, alpha = 0;
        // The header's masks count whenever it is long enough to hold them.
        if (dib_size >= DIB_WITH_COLOUR_MASKS) {
            red = le32(file + 54);
            green = le32(file + 58);
            blue = le32(file + 62);
        }
        if (dib_size >= DIB_WITH_ALPHA_MASK) alpha = le32(file + 66);
        if (!channel_from_mask(red, &image.red) || !channel_from_mask(green, &image.green) ||
            !channel_from_mask(blue, &image.blue))
            return EFI_UNSUPPORTED;
        if (alpha != 0 && !channel_from_mask(alpha, &image.alpha)) return EFI_UNSUPPORTED;
    }

    *ret_image = image;
    return EFI_SUCCESS;
}

// The image must come from a successful bmp_parse, and the buffer must have room for width *
// height pixels.
void bmp_to_blt(const BmpImage *image, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer) {
    stub_assert(image);
    stub_assert(buffer);

    const size_t width = image->width;
    for (size_t r = 0; r < image->height; r++) {
        const uint8_t *in = image->pixels + r * image->row_size;
        // Flips the row order: with three rows, stored row 0 lands in output row 2.
        EFI_GRAPHICS_OUTPUT_BLT_PIXEL *out = buffer + (image->height - 1 - r) * width;

        switch (image->bits_per_pixel) {
        case 1:
            // The leftmost pixel is the highest bit, so x = 10 reads bit 5 of byte 1.
            for (size_t x = 0; x < width; x++) put_palette(image, (in[x / 8] >> (7 - x % 8)) & 1, &out[x]);
            break;
        case 4:
            // Even columns take the high half of the byte, odd ones the low half.
            for (size_t x = 0; x < width; x++) put_palette(image, (in[x / 2] >> (x % 2 ? 0 : 4)) & 0xF, &out[x]);
            break;
        case 8:
            for (size_t x = 0; x < width; x++) put_palette(image, in[x], &out[x]);
            break;
        case 24:
            for (size_t x = 0; x < width; x++) {
                out[x].Blue = in[3 * x];
                out[x].Green = in[3 * x + 1];
                out[x].Red = in[3 * x + 2];
            }
            break;
        case 16:
            // The byte offset is not aligned by type, so the value is assembled bytewise, low byte
            // first.
            for (size_t x = 0; x < width; x++) put_masked(image, le16(in + 2 * x), &out[x]);
            break;
        case 32:
            for (size_t x = 0; x < width; x++) put_masked(image, le32(in + 4 * x), &out[x]);
            break;
        }
    }
}

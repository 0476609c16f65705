// The splash screen's bitmap reader: bmp_parse over the file as the image
// section holds it, then bmp_to_blt into a buffer of width x height pixels
// that holds a background, as the splash gives it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "boot/bmp.h"
#include "boot/util.h"
#include "tests/fuzz/firmware-shim.h"

// Larger pictures than any screen: the conversion is linear in the pixels,
// so these add time and memory but nothing else.
static constexpr uint64_t PIXELS_MAX = 16u << 20;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ST = fuzz::system_table();
    BS = ST->BootServices;
    RT = ST->RuntimeServices;

    BmpImage image;
    if (bmp_parse(data, size, &image) != EFI_SUCCESS) return 0;
    // What the parse promises: a picture, and pixel rows inside the file.
    if (image.width == 0 || image.height == 0) abort();
    const uint8_t *end = data + size;
    if (image.pixels < data || image.row_size > (uint64_t)(end - image.pixels) / image.height) abort();
    if (image.palette && (image.palette < data || image.palette_entries * 4 > (uint64_t)(image.pixels - image.palette)))
        abort();
    if ((uint64_t)image.width * image.height > PIXELS_MAX) return 0;

    // A background whose reserved bytes must come through unchanged.
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> buffer((size_t)image.width * image.height);
    for (size_t i = 0; i < buffer.size(); i++) buffer[i] = {(uint8_t)i, (uint8_t)(i >> 8), 0xC0, 0x5A};
    bmp_to_blt(&image, buffer.data());
    for (const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &p : buffer)
        if (p.Reserved != 0x5A) abort();
    return 0;
}

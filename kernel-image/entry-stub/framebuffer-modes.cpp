// A graphics output device's modes: the protocol in the firmware's width,
// pixel depths and colour fields, and the walk over the modes.
#include "firmware-layout.h"
#include "framebuffer.h"
#include "pool.h"

bool gop_read_mode(void *gop, gop_mode_state *state) {
    *state = gop_mode_state{};
    const uint8_t *mode = (const uint8_t *)(uintptr_t)firmware_read_word(gop, GOP_MODE, GOP32_MODE);
    if (!mode) return false;
    state->max_mode = *(const uint32_t *)(mode + GOP_MODE_MAX_MODE);
    state->mode = *(const uint32_t *)(mode + GOP_MODE_MODE);
    state->info = (const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *)(uintptr_t)firmware_read_word(mode, GOP_MODE_INFO,
                                                                                              GOP_MODE_INFO);
    // The base is 8 bytes in both layouts, so firmware_read_word, meant for pointer-sized members,
    // does not fit; only the offset depends on the width (0x18 or 0x10).
    state->frame_buffer_base = *(
        const uint64_t *)(mode + firmware_layout(GOP_MODE_FRAME_BUFFER_BASE, GOP_MODE32_FRAME_BUFFER_BASE));
    return state->info != nullptr;
}

EFI_STATUS gop_query_mode(void *gop, uint32_t mode, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
    // Both start at zero because 32-bit firmware writes only their low halves; leftover high bits
    // would corrupt the address.
    uint64_t size = 0, address = 0;
    EFI_STATUS status = firmware_call_member(gop, GOP_QUERY_MODE, GOP32_QUERY_MODE, fw_ptr(gop), fw_word(mode),
                                             fw_ptr(&size), fw_ptr(&address));
    *info = status == EFI_SUCCESS ? (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *)(uintptr_t)address : nullptr;
    return status;
}

EFI_STATUS gop_set_mode(void *gop, uint32_t mode) {
    return firmware_call_member(gop, GOP_SET_MODE, GOP32_SET_MODE, fw_ptr(gop), fw_word(mode));
}

// Neither bit helper is defined for 0, so callers must rule out an empty mask first.
static int highest_bit(uint32_t value) { return 31 - __builtin_clz(value); }
static int lowest_bit(uint32_t value) { return __builtin_ctz(value); }

// For 0x00ff0000 the lowest bit is 16 and the highest 23: position 16, size 23 + 1 - 16 = 8.
void bitmask_position_width(uint32_t mask, uint8_t *position, uint8_t *size) {
    if (!mask) {
        *position = *size = 0;
        return;
    }
    *position = (uint8_t)lowest_bit(mask);
    *size = (uint8_t)(highest_bit(mask) + 1 - lowest_bit(mask));
}

uint32_t mode_bits_per_pixel(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) {
    if (info->PixelFormat != PixelBitMask) return 32;
    const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
    uint32_t all = masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask;
    if (!all) return 0;
    // Masks 0xf800, 0x07e0 and 0x001f combine to 0xffff, giving 15 + 1 - 0 = 16. Unused bits
    // between masks count too.
    return (uint32_t)(highest_bit(all) + 1 - lowest_bit(all));
}

uint32_t walk_gop_modes(void *gop, gop_mode_predicate predicate, void *ctx, uint32_t fallback) {
    gop_mode_state state;
    // The result can be ignored: without a mode record max_mode stays 0, the loop does not run and
    // the fallback is returned.
    gop_read_mode(gop, &state);
    for (uint32_t mode = 0; mode < state.max_mode; mode++) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
        if (gop_query_mode(gop, mode, &info) != EFI_SUCCESS) continue;
        bool taken = predicate(info, mode, ctx);
        // Released before the verdict is acted on, so both paths free it; a predicate must copy
        // what it needs and not keep the pointer.
        release_pool_ptr(&info);
        if (taken) return mode;
    }
    return fallback;
}

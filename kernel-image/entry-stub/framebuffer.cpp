// The kernel's boot console framebuffer: the device, the mode the efifb:
// request asks for, and screen_info from the mode in force.
#include "framebuffer.h"

#include "boot-services.h"
#include "efi-log.h"
#include "firmware-layout.h"
#include "pool.h"

constexpr uint8_t VIDEO_TYPE_EFI = 0x70;
constexpr uint32_t CAPABILITY_SKIP_QUIRKS = 1u << 0;
constexpr uint32_t CAPABILITY_64BIT_BASE = 1u << 1;
// In microseconds, so 10 seconds; the prompt and the error text in list_modes spell out the same
// time.
constexpr uint64_t KEY_WAIT_US = 10000000;

// Relies on the UEFI order of the formats: rgb, bgr and bit mask come before PixelBltOnly, which
// offers no linear framebuffer to describe.
static bool usable(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info) { return info->PixelFormat <= PixelBitMask; }

// The predicates live here, beside their only user: the image takes no
// function's address across objects (that would need a GOT entry).

bool accept_mode_by_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, void *ctx) {
    const framebuffer_request *request = (const framebuffer_request *)ctx;
    // "1024x768-32" leaves the format at -1, so both rgb and bgr modes match, as each reports 32
    // bits; "1024x768-bgr" leaves the depth at 0 and checks only the format.
    return usable(info) && info->HorizontalResolution == request->request_width &&
           info->VerticalResolution == request->request_height &&
           (request->request_format == -1 || (int32_t)info->PixelFormat == request->request_format) &&
           (request->request_depth == 0 || request->request_depth == (uint8_t)mode_bits_per_pixel(info));
}

bool prefer_largest_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, void *ctx) {
    largest_mode_choice *choice = (largest_mode_choice *)ctx;
    if (!usable(info)) return false;
    uint32_t area = info->HorizontalResolution * info->VerticalResolution;
    uint8_t depth = (uint8_t)mode_bits_per_pixel(info);
    // `taken` tells a chosen mode 0 from no choice at all, since the record starts zeroed. With
    // equal areas a 32-bit mode replaces a 16-bit one, but a second 32-bit mode does not replace
    // the first.
    if (!choice->taken || area > choice->area || (area == choice->area && depth > choice->depth)) {
        *choice = {mode, area, depth, true};
    }
    // Refusing each mode keeps the walk going to the end; the answer is left in ctx, not in the
    // walk's return value.
    return false;
}

bool list_one_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, void *ctx) {
    uint32_t current = *(const uint32_t *)ctx;
    const char *format = "xxx";
    switch (info->PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
        format = "rgb";
        break;
    case PixelBlueGreenRedReserved8BitPerColor:
        format = "bgr";
        break;
    case PixelBitMask:
        format = "";
        break;
    case PixelBltOnly:
        format = "blt";
        break;
    default:
        break;
    }
    // Only bit-mask modes print a number. With precision 0, printf rules print nothing for the
    // value 0, so lines end in "-rgb" or, for a 16-bit mask, "-16".
    uint8_t depth = info->PixelFormat == PixelBitMask ? (uint8_t)mode_bits_per_pixel(info) : 0;
    stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == current ? '*' : ' ', usable(info) ? ' ' : '-',
             info->HorizontalResolution, info->VerticalResolution, format, depth);
    return false;
}

// The first usable device on a console-out handle, else the first usable one.
static void *choose_device(uint64_t count, const void *handles) {
    void *first = nullptr;
    for (uint64_t i = 0; i < count; i++) {
        EFI_HANDLE handle = (EFI_HANDLE)(uintptr_t)firmware_array_word(handles, i);
        void *gop = nullptr;
        if (fw_handle_protocol(handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop) != EFI_SUCCESS || !gop) continue;
        gop_mode_state state;
        // A device whose current mode is unusable is passed over even if other modes would do.
        // This is what lets choose_mode fall back to the current mode and read state.info without
        // a null check.
        if (!gop_read_mode(gop, &state) || !usable(state.info)) continue;
        void *console = nullptr;
        // Only the presence of the console-out protocol matters; its interface pointer is not
        // used. Such a device wins at once, even over an earlier usable one held in `first`.
        if (fw_handle_protocol(handle, &EFI_CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS) return gop;
        if (!first) first = gop;
    }
    return first;
}

static uint32_t mode_by_number(void *gop, const gop_mode_state &state, uint32_t requested) {
    // The current mode needs no query, as choose_device has already found it usable. Each failure
    // below also falls back to it, so a bad request costs an error message but not the
    // framebuffer.
    if (requested == state.mode) return state.mode;
    if (requested >= state.max_mode) {
        stub_error("Requested mode is invalid\n");
        return state.mode;
    }
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    if (gop_query_mode(gop, requested, &info) != EFI_SUCCESS) {
        stub_error("Couldn't get mode information\n");
        return state.mode;
    }
    // The verdict is taken before the release, because info is gone afterwards, and the release
    // comes before either return.
    bool is_usable = usable(info);
    release_pool_ptr(&info);
    if (!is_usable) {
        stub_error("Invalid PixelFormat\n");
        return state.mode;
    }
    return requested;
}

static void list_modes(void *gop, const gop_mode_state &state) {
    stub_log("Available graphics modes are 0-%u\n", state.max_mode - 1);
    conout_write_utf8("  * = current mode\n  - = unusable mode\n");
    uint32_t current = state.mode;
    // list_one_mode never takes a mode, so the walk runs for its printing alone and its result is
    // dropped.
    walk_gop_modes(gop, list_one_mode, &current, current);
    conout_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    EFI_STATUS status = await_key_press(KEY_WAIT_US, &key);
    // A timeout is a normal end of the wait. Other failures, such as a missing console input, may
    // return at once, so the stall keeps the list on screen for the promised time.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        stub_error("Unable to read key, continuing in 10 seconds\n");
        fw_stall(KEY_WAIT_US);
    }
}

// Only picks a number; configure_framebuffer does the switch. Each case ends in the current mode
// when the request cannot be met.
static uint32_t choose_mode(void *gop) {
    gop_mode_state state;
    gop_read_mode(gop, &state);
    switch (video_request.request_kind) {
    case VIDEO_REQUEST_MODE:
        return mode_by_number(gop, state, video_request.request_mode);
    case VIDEO_REQUEST_RESOLUTION:
        // The current mode is tried first, so a match avoids a switch even when a lower-numbered
        // mode would match as well.
        if (accept_mode_by_resolution(state.info, state.mode, &video_request)) return state.mode;
        return walk_gop_modes(gop, accept_mode_by_resolution, &video_request, state.mode);
    case VIDEO_REQUEST_AUTO: {
        // Without a single mode that could be queried, the current one
        // (usable: that is why the device was chosen) stays.
        largest_mode_choice choice = {};
        // The walk's return value is just the fallback here, since the predicate takes nothing;
        // `choice` holds the result.
        walk_gop_modes(gop, prefer_largest_mode, &choice, state.mode);
        return choice.taken ? choice.mode : state.mode;
    }
    case VIDEO_REQUEST_LIST:
        list_modes(gop, state);
        return state.mode;
    default:
        return state.mode;
    }
}

static void describe_mode(screen_info *screen, const gop_mode_state &state) {
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = state.info;
    screen->orig_video_isVGA = VIDEO_TYPE_EFI;
    screen->lfb_width = (uint16_t)info->HorizontalResolution;
    screen->lfb_height = (uint16_t)info->VerticalResolution;
    // The base is split in two: 0x4000000000 gives lfb_base 0 and ext_lfb_base 0x40, and the
    // capability bit below tells the reader to combine them.
    screen->lfb_base = (uint32_t)state.frame_buffer_base;
    screen->ext_lfb_base = (uint32_t)(state.frame_buffer_base >> 32);
    screen->capabilities = CAPABILITY_SKIP_QUIRKS;
    if (state.frame_buffer_base >> 32) screen->capabilities |= CAPABILITY_64BIT_BASE;
    screen->pages = 1;

    uint32_t depth = 32;
    if (info->PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK &masks = info->PixelInformation;
        bitmask_position_width(masks.RedMask, &screen->red_pos, &screen->red_size);
        bitmask_position_width(masks.GreenMask, &screen->green_pos, &screen->green_size);
        bitmask_position_width(masks.BlueMask, &screen->blue_pos, &screen->blue_size);
        bitmask_position_width(masks.ReservedMask, &screen->rsvd_pos, &screen->rsvd_size);
        // The sum of the four field widths, not the span that mode_bits_per_pixel reports; the two
        // differ when the masks leave gaps.
        depth = (uint32_t)screen->red_size + screen->green_size + screen->blue_size + screen->rsvd_size;
        // In 32 bits: a 16-bit product would wrap at 32 bits x 2048 pixels.
        screen->lfb_linelength = (uint16_t)((depth * info->PixelsPerScanLine) >> 3);
    } else {
        // Positions count from the lowest bit of a little-endian 32-bit pixel, so the colour named
        // first in the format sits at bit 0; green and the reserved byte stay put.
        bool rgb = info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
        screen->red_size = screen->green_size = screen->blue_size = screen->rsvd_size = 8;
        screen->red_pos = rgb ? 0 : 16;
        screen->green_pos = 8;
        screen->blue_pos = rgb ? 16 : 0;
        screen->rsvd_pos = 24;
        // Taken from PixelsPerScanLine, which may exceed the visible width because of padding:
        // 2048 pixels per line give 8192 bytes even when 1920 are shown.
        screen->lfb_linelength = (uint16_t)(4 * info->PixelsPerScanLine);
    }
    screen->lfb_depth = (uint16_t)depth;
    // Must follow the line length and height set above: 8192 bytes by 1080 lines give 8847360.
    screen->lfb_size = (uint32_t)screen->lfb_linelength * screen->lfb_height;
}

EFI_STATUS configure_framebuffer(screen_info *screen) {
    uint64_t count = 0;
    void *handles = nullptr;
    EFI_STATUS status = fw_locate_handle_buffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &count, &handles);
    if (status != EFI_SUCCESS) return status;
    void *gop = choose_device(count, handles);
    // The buffer only lists handles; gop points to the protocol itself and stays valid after the
    // release.
    release_pool_ptr(&handles);
    if (!gop) return EFI_NOT_FOUND;

    uint32_t mode = choose_mode(gop);
    // choose_mode hands back only a number, so the state is read again to see whether a switch is
    // needed at all.
    gop_mode_state state;
    gop_read_mode(gop, &state);
    if (mode != state.mode && gop_set_mode(gop, mode) != EFI_SUCCESS) stub_error("Failed to set requested mode\n");
    // The mode in force now, whether SetMode worked or not.
    if (!gop_read_mode(gop, &state)) return EFI_NOT_FOUND;
    describe_mode(screen, state);
    return EFI_SUCCESS;
}

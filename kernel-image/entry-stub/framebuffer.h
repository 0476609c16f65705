// Framebuffer configuration for the kernel's boot console: a graphics output
// device, the mode the "video=efifb:" options ask for, and screen_info.
#pragma once

#include "bootproto/boot-params.h"
#include "efi/efi.h"
#include "efi/protocol/graphics-output.h"

enum video_request_kind : uint32_t {
    VIDEO_REQUEST_NONE = 0,
    VIDEO_REQUEST_MODE = 1,
    VIDEO_REQUEST_RESOLUTION = 2,
    VIDEO_REQUEST_AUTO = 3,
    VIDEO_REQUEST_LIST = 4,
};

// What the efifb: options asked for; starts zeroed, and each valid token
// overwrites it.
struct framebuffer_request {
    uint32_t request_kind;
    union {
        uint32_t request_mode;   // kind 1
        uint32_t request_width;  // kind 2
    };
    uint32_t request_height;
    int32_t request_format;  // -1 any, else an EFI_GRAPHICS_PIXEL_FORMAT (0 rgb, 1 bgr)
    uint8_t request_depth;   // bits per pixel, 0 any
};
extern framebuffer_request video_request;

// Reads a video request: the text after "efifb:" of a "video" option.
void read_framebuffer_option(const char *text);

// Chooses a graphics output device and mode and describes it in screen_info:
// EFI_SUCCESS when a device was used, EFI_NOT_FOUND when none is usable, or
// the failure of the handle search.
EFI_STATUS configure_framebuffer(screen_info *screen);

// ---- mode records and the walk over a device's modes

// Bits per pixel: 32 for the 8-bit-per-colour formats; for PixelBitMask the
// span from the lowest to the highest bit set in any mask (0 without masks).
uint32_t mode_bits_per_pixel(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info);
// Position of a mask's lowest set bit and the size up to its highest; both 0
// for an empty mask.
void bitmask_position_width(uint32_t mask, uint8_t *position, uint8_t *size);

// Says whether the walk takes `mode`.
typedef bool (*gop_mode_predicate)(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, void *ctx);
// QueryMode of modes 0 .. MaxMode-1 (modes whose query fails are passed
// over), each handed to the predicate; the first mode it takes, else
// `fallback`.
uint32_t walk_gop_modes(void *gop, gop_mode_predicate predicate, void *ctx, uint32_t fallback);

// ctx: the framebuffer_request. A usable mode of the requested resolution,
// format (or any) and depth (or any).
bool accept_mode_by_resolution(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, void *ctx);
// The largest usable mode so far: area, then bits per pixel; the earliest of
// equals stays. Never takes a mode itself.
struct largest_mode_choice {
    uint32_t mode;
    uint32_t area;
    uint8_t depth;
    bool taken;
};
bool prefer_largest_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, void *ctx);
// ctx: the current mode number. Prints one line of the mode list.
bool list_one_mode(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info, uint32_t mode, void *ctx);

// ---- the graphics output protocol in the firmware's width

struct gop_mode_state {
    uint32_t max_mode;
    uint32_t mode;
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info;  // the current mode's
    uint64_t frame_buffer_base;
};
// False (and *state zeroed) when the device has no mode record or no
// current mode information.
bool gop_read_mode(void *gop, gop_mode_state *state);
// *info is the firmware's pool copy: release it with release_pool_ptr.
EFI_STATUS gop_query_mode(void *gop, uint32_t mode, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
EFI_STATUS gop_set_mode(void *gop, uint32_t mode);

// Waits for a key or the timeout (microseconds): the key's ReadKeyStroke
// status, EFI_TIMEOUT, EFI_UNSUPPORTED without console input, or the failure
// of an event service.
EFI_STATUS await_key_press(uint64_t timeout_us, EFI_INPUT_KEY *key);

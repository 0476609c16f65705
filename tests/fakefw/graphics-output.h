// A graphics output device for host tests: its modes, current mode and
// framebuffer, with injectable query and SetMode failures, and a screen of
// the current mode's size that Blt reads and writes. The test owns the
// object; install() puts it on a new handle of the fake firmware.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "efi/protocol/graphics-output.h"
#include "fakefw/fakefw.h"

namespace fakefw {

// Mode information: 8-bit colours (rgb/bgr), blit-only or bit masks.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(UINT32 width, UINT32 height,
                                              EFI_GRAPHICS_PIXEL_FORMAT format = PixelBlueGreenRedReserved8BitPerColor,
                                              EFI_PIXEL_BITMASK masks = {}, UINT32 pixels_per_line = 0);

struct BltCall {
    EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation;
    UINTN source_x, source_y, destination_x, destination_y, width, height, delta;
    EFI_STATUS status;
};

struct FakeGraphicsOutput {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;  // first: the interface pointer is the device
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_record;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info;
    std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
    UINT64 frame_buffer_base = 0x80000000;
    std::set<UINT32> failing_queries;  // QueryMode of these modes fails
    EFI_STATUS set_mode_status = EFI_SUCCESS;
    std::vector<UINT32> set_mode_calls;
    UINTN query_calls = 0;
    EFI_HANDLE handle = nullptr;
    FakeFirmware *firmware = nullptr;
    bool console = false;

    // The screen, row by row from the top, filled with screen_fill whenever
    // a mode is selected. Blt refuses (EFI_INVALID_PARAMETER) an empty
    // rectangle or one that reaches beyond the screen, as firmware does.
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL screen_fill = {0x11, 0x22, 0x33, 0x44};
    std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> screen;
    std::vector<BltCall> blts;
    std::map<EFI_GRAPHICS_OUTPUT_BLT_OPERATION, EFI_STATUS> blt_faults;  // injected results
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL &pixel(UINTN x, UINTN y) { return screen[y * current_info.HorizontalResolution + x]; }

    // On a new handle, with EFI_CONSOLE_OUT_DEVICE_GUID as well when
    // console_out; `current` becomes the mode in force.
    void install(FakeFirmware &fw, bool console_out, UINT32 current = 0);
    // Takes the protocols off the handle again (before the object goes).
    void uninstall();
    // Makes `mode` the mode in force (what a successful SetMode does).
    void select(UINT32 mode);
};

}  // namespace fakefw

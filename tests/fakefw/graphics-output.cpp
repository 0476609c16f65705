/*
 * Models a Graphics Output Protocol device in memory: the QueryMode, SetMode and Blt functions
 * turn the protocol pointer back into the device object and work on its mode list and pixel
 * vector. install() wires the function pointers and the mode record, selects a mode and then
 * publishes the protocol, so clients reach the device through the handle database. Mode changes
 * funnel through select(), which rewrites the current mode, the mode record and the screen
 * together. Calls are logged in the device even when they fail. The mode list must be filled
 * before install(), which takes MaxMode and the first mode from it.
 */
#include "fakefw/graphics-output.h"

namespace fakefw {

static FakeGraphicsOutput *device_of(EFI_GRAPHICS_OUTPUT_PROTOCOL *self) {
    return reinterpret_cast<FakeGraphicsOutput *>(self);
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(UINT32 width, UINT32 height, EFI_GRAPHICS_PIXEL_FORMAT format,
                                              EFI_PIXEL_BITMASK masks, UINT32 pixels_per_line) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {};
    info.HorizontalResolution = width;
    info.VerticalResolution = height;
    info.PixelFormat = format;
    info.PixelInformation = masks;
    // Zero means no padding: width 800 with 0 gives a scan line of 800, while 832 is kept and
    // leaves 32 unseen pixels per line.
    info.PixelsPerScanLine = pixels_per_line ? pixels_per_line : width;
    return info;
}

static EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode, UINTN *size,
                                    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
    FakeGraphicsOutput *d = device_of(self);
    // Counted before the argument checks, so refused queries count too.
    d->query_calls++;
    if (!size || !info) return EFI_INVALID_PARAMETER;
    if (mode >= d->modes.size()) return EFI_INVALID_PARAMETER;
    if (d->failing_queries.count(mode)) return EFI_DEVICE_ERROR;
    void *copy = nullptr;
    // The caller gets a pool copy that it has to free, and changing it leaves the device's own
    // mode list untouched.
    EFI_STATUS status = d->firmware->bs->AllocatePool(EfiBootServicesData, sizeof(**info), &copy);
    if (status != EFI_SUCCESS) return status;
    *static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(copy) = d->modes[mode];
    *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(copy);
    *size = sizeof(**info);
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode) {
    FakeGraphicsOutput *d = device_of(self);
    d->set_mode_calls.push_back(mode);
    if (mode >= d->modes.size()) return EFI_UNSUPPORTED;
    if (d->set_mode_status != EFI_SUCCESS) return d->set_mode_status;
    d->select(mode);
    return EFI_SUCCESS;
}

static bool fits(UINTN x, UINTN y, UINTN width, UINTN height, UINTN limit_x, UINTN limit_y) {
    // Subtracting instead of adding keeps huge values from wrapping. With limit_x 800 and x 700,
    // width 100 passes and 101 fails. The test x < limit_x must come first, or limit_x - x would
    // itself wrap.
    return width > 0 && height > 0 && x < limit_x && y < limit_y && width <= limit_x - x && height <= limit_y - y;
}

static EFI_STATUS transfer(FakeGraphicsOutput &d, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                           EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sx, UINTN sy, UINTN dx, UINTN dy,
                           UINTN width, UINTN height, UINTN delta) {
    const UINTN w = d.current_info.HorizontalResolution, h = d.current_info.VerticalResolution;
    if (!buffer) return EFI_INVALID_PARAMETER;
    // A delta of 0 means tightly packed rows: a width of 10 pixels gives 40 bytes per row.
    if (delta == 0) delta = width * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
    auto in_buffer = [&](UINTN x, UINTN y) -> EFI_GRAPHICS_OUTPUT_BLT_PIXEL & {
        return *(EFI_GRAPHICS_OUTPUT_BLT_PIXEL *)((UINT8 *)buffer + y * delta + x * sizeof(*buffer));
    };

    switch (operation) {
    case EfiBltVideoFill:
        if (!fits(dx, dy, width, height, w, h)) return EFI_INVALID_PARAMETER;
        for (UINTN y = 0; y < height; y++)
            for (UINTN x = 0; x < width; x++) d.pixel(dx + x, dy + y) = buffer[0];
        return EFI_SUCCESS;
    case EfiBltVideoToBltBuffer:
        // Only the screen side can be checked. The buffer comes without a length, so the caller
        // must make it large enough for the rectangle at its offset.
        if (!fits(sx, sy, width, height, w, h)) return EFI_INVALID_PARAMETER;
        for (UINTN y = 0; y < height; y++)
            for (UINTN x = 0; x < width; x++) in_buffer(dx + x, dy + y) = d.pixel(sx + x, sy + y);
        return EFI_SUCCESS;
    case EfiBltBufferToVideo:
        if (!fits(dx, dy, width, height, w, h)) return EFI_INVALID_PARAMETER;
        for (UINTN y = 0; y < height; y++)
            for (UINTN x = 0; x < width; x++) d.pixel(dx + x, dy + y) = in_buffer(sx + x, sy + y);
        return EFI_SUCCESS;
    default:
        return EFI_INVALID_PARAMETER;
    }
}

static EFI_STATUS EFIAPI blt(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer,
                             EFI_GRAPHICS_OUTPUT_BLT_OPERATION operation, UINTN sx, UINTN sy, UINTN dx, UINTN dy,
                             UINTN width, UINTN height, UINTN delta) {
    FakeGraphicsOutput *d = device_of(self);
    auto fault = d->blt_faults.find(operation);
    // An injected error skips the transfer and leaves the screen as it was; an entry holding
    // EFI_SUCCESS counts as no fault.
    EFI_STATUS status = fault != d->blt_faults.end() && fault->second != EFI_SUCCESS
                            ? fault->second
                            : transfer(*d, buffer, operation, sx, sy, dx, dy, width, height, delta);
    d->blts.push_back({operation, sx, sy, dx, dy, width, height, delta, status});
    return status;
}

void FakeGraphicsOutput::select(UINT32 mode) {
    // at() throws for an unknown mode, before anything has changed; set_mode checks the range
    // itself first.
    current_info = modes.at(mode);
    mode_record.Mode = mode;
    mode_record.FrameBufferBase = frame_buffer_base;
    // The size covers scan line padding at 4 bytes per pixel, whereas the screen vector holds the
    // visible pixels alone.
    mode_record.FrameBufferSize = (UINTN)current_info.PixelsPerScanLine * current_info.VerticalResolution * 4;
    screen.assign((size_t)current_info.HorizontalResolution * current_info.VerticalResolution, screen_fill);
}

void FakeGraphicsOutput::install(FakeFirmware &fw, bool console_out, UINT32 current) {
    firmware = &fw;
    protocol.QueryMode = query_mode;
    protocol.SetMode = set_mode;
    protocol.Blt = blt;
    protocol.Mode = &mode_record;
    mode_record.MaxMode = (UINT32)modes.size();
    mode_record.Info = &current_info;
    mode_record.SizeOfInfo = sizeof(current_info);
    select(current);
    handle = fw.install_protocol(nullptr, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &protocol);
    console = console_out;
    if (console_out) fw.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
}

void FakeGraphicsOutput::uninstall() {
    // Both removals must name the interface pointers used at installation. For a console device
    // the handle outlives the first one, because the console protocol is still on it.
    firmware->bs->UninstallProtocolInterface(handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &protocol);
    if (console) firmware->bs->UninstallProtocolInterface(handle, &EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
}

}  // namespace fakefw

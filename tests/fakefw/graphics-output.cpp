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
    info.PixelsPerScanLine = pixels_per_line ? pixels_per_line : width;
    return info;
}

static EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode, UINTN *size,
                                    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
    FakeGraphicsOutput *d = device_of(self);
    d->query_calls++;
    if (!size || !info) return EFI_INVALID_PARAMETER;
    if (mode >= d->modes.size()) return EFI_INVALID_PARAMETER;
    if (d->failing_queries.count(mode)) return EFI_DEVICE_ERROR;
    void *copy = nullptr;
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

void FakeGraphicsOutput::select(UINT32 mode) {
    current_info = modes.at(mode);
    mode_record.Mode = mode;
    mode_record.FrameBufferBase = frame_buffer_base;
    mode_record.FrameBufferSize = (UINTN)current_info.PixelsPerScanLine * current_info.VerticalResolution * 4;
}

void FakeGraphicsOutput::install(FakeFirmware &fw, bool console_out, UINT32 current) {
    firmware = &fw;
    protocol.QueryMode = query_mode;
    protocol.SetMode = set_mode;
    protocol.Blt = nullptr;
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
    firmware->bs->UninstallProtocolInterface(handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &protocol);
    if (console) firmware->bs->UninstallProtocolInterface(handle, &EFI_CONSOLE_OUT_DEVICE_GUID, nullptr);
}

}  // namespace fakefw

// Typed calls, through the firmware-call layer, of the services and protocols
// through which the entry stub reads what its loader hands it: the load
// options, LocateDevicePath and LoadFile2 for the initrd, the simple file
// system and file protocols, and device-path-from-text.
// Interfaces and handles are passed as plain addresses; outputs that the
// firmware writes as pointers or UINTN are 64-bit variables.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "efi/protocol/device-path.h"

// *path is advanced past the part that matched the handle's device path.
EFI_STATUS fw_locate_device_path(const EFI_GUID *protocol, const EFI_DEVICE_PATH_PROTOCOL **path, uint64_t *device);
// LoadFile(self, path, BootPolicy FALSE, size, buffer); *size in and out.
EFI_STATUS load_file2_load(void *load_file, const EFI_DEVICE_PATH_PROTOCOL *path, uint64_t *size, void *buffer);
EFI_STATUS file_system_open_volume(void *file_system, uint64_t *root);
// Opens `name` below `directory` for reading.
EFI_STATUS file_open_for_read(uint64_t directory, const char16_t *name, uint64_t *file);
EFI_STATUS file_close(uint64_t file);
// *size in and out.
EFI_STATUS file_read(uint64_t file, uint64_t *size, void *buffer);
// EFI_FILE_INFO into buffer; *size in and out.
EFI_STATUS file_get_info(uint64_t file, uint64_t *size, void *buffer);
// ConvertTextToDevicePath: a pool copy of the path, or NULL.
EFI_DEVICE_PATH_PROTOCOL *device_path_from_text_convert(void *from_text, const char16_t *text);

// The loaded-image protocol's DeviceHandle.
uint64_t loaded_image_device_handle(const void *loaded_image);
// LoadOptions and LoadOptionsSize of a loaded-image protocol.
const void *loaded_image_load_options(const void *loaded_image, uint32_t *size);

#pragma once

#include "efi/protocol/device-path.h"

inline constexpr EFI_GUID EFI_LOAD_FILE_PROTOCOL_GUID = {
    0x56ec3091, 0x954c, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};

struct EFI_LOAD_FILE2_PROTOCOL {
    /* A null buffer makes the call report the needed size in *buffer_size. */
    EFI_STATUS(EFIAPI *LoadFile)(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path,
                                 BOOLEAN boot_policy, UINTN *buffer_size, void *buffer);
};
EFI_PROTOCOL_GUID_OF(EFI_LOAD_FILE2_PROTOCOL, EFI_LOAD_FILE2_PROTOCOL_GUID);
// LoadFile has LoadFile2's layout and shares its type, so the typed lookup
// finds LoadFile2; a LoadFile lookup names EFI_LOAD_FILE_PROTOCOL_GUID itself.
typedef EFI_LOAD_FILE2_PROTOCOL EFI_LOAD_FILE_PROTOCOL;

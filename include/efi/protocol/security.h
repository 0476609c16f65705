// Security and Security2 architectural protocols, which the firmware consults
// on every LoadImage.
#pragma once

#include "efi/protocol-guid.h"
#include "efi/protocol/device-path.h"

inline constexpr EFI_GUID EFI_SECURITY_ARCH_PROTOCOL_GUID = {
    0xa46423e3, 0x4617, 0x49f1, {0xb9, 0xff, 0xd1, 0xbf, 0xa9, 0x11, 0x58, 0x39}};
inline constexpr EFI_GUID EFI_SECURITY2_ARCH_PROTOCOL_GUID = {
    0x94ab2f58, 0x1438, 0x4ef1, {0x91, 0x52, 0x18, 0x94, 0x1a, 0x3a, 0x0e, 0x68}};

// Declared ahead of the function types, which name these structs as self before the structs that
// hold the function pointers can be defined.
struct EFI_SECURITY_ARCH_PROTOCOL;
struct EFI_SECURITY2_ARCH_PROTOCOL;

// This check receives a path and a status computed beforehand, not the file's contents.
typedef EFI_STATUS(EFIAPI *EFI_SECURITY_FILE_AUTHENTICATION_STATE)(const EFI_SECURITY_ARCH_PROTOCOL *self,
                                                                   UINT32 authentication_status,
                                                                   const EFI_DEVICE_PATH_PROTOCOL *file);
// Unlike the older check, this one receives the image bytes and their size, so the decision can
// rest on the contents of the buffer. boot_policy tells whether the request came from the boot
// manager.
typedef EFI_STATUS(EFIAPI *EFI_SECURITY2_FILE_AUTHENTICATION)(const EFI_SECURITY2_ARCH_PROTOCOL *self,
                                                              const EFI_DEVICE_PATH_PROTOCOL *device_path,
                                                              void *file_buffer, UINTN file_size, BOOLEAN boot_policy);

struct EFI_SECURITY_ARCH_PROTOCOL {
    EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};
EFI_PROTOCOL_GUID_OF(EFI_SECURITY_ARCH_PROTOCOL, EFI_SECURITY_ARCH_PROTOCOL_GUID);

struct EFI_SECURITY2_ARCH_PROTOCOL {
    EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};
EFI_PROTOCOL_GUID_OF(EFI_SECURITY2_ARCH_PROTOCOL, EFI_SECURITY2_ARCH_PROTOCOL_GUID);

// Protocols of Apple's firmware that a boot loader talks to: the device
// properties it keeps for the operating system, and the set-OS protocol that
// tells it which OS is about to run.
#pragma once

#include "efi/protocol-guid.h"
#include "efi/types.h"

inline constexpr EFI_GUID APPLE_PROPERTIES_PROTOCOL_GUID = {
    0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
inline constexpr EFI_GUID APPLE_SET_OS_PROTOCOL_GUID = {
    0xc5c5da95, 0x7d5c, 0x45e6, {0xb2, 0xf1, 0x3f, 0xd5, 0x2b, 0xb1, 0x00, 0x77}};

// The device-properties version this code understands.
constexpr UINT32 APPLE_PROPERTIES_PROTOCOL_VERSION = 0x10000;

struct APPLE_PROPERTIES_PROTOCOL;
struct APPLE_PROPERTIES_PROTOCOL {
    UINTN Version;
    void *Get;     // not used here
    void *Set;     // not used here
    void *Delete;  // not used here
    // All properties as one blob; EFI_BUFFER_TOO_SMALL and the size needed
    // when *size is too small.
    EFI_STATUS(EFIAPI *GetAll)(APPLE_PROPERTIES_PROTOCOL *self, void *buffer, UINT32 *size);
};
EFI_PROTOCOL_GUID_OF(APPLE_PROPERTIES_PROTOCOL, APPLE_PROPERTIES_PROTOCOL_GUID);

struct APPLE_SET_OS_PROTOCOL {
    UINT64 Version;
    EFI_STATUS(EFIAPI *SetOsVersion)(const char *version);  // Version >= 1
    EFI_STATUS(EFIAPI *SetOsVendor)(const char *vendor);    // Version >= 2
};
EFI_PROTOCOL_GUID_OF(APPLE_SET_OS_PROTOCOL, APPLE_SET_OS_PROTOCOL_GUID);

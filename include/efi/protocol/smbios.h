// SMBIOS protocol: the firmware's SMBIOS records, walked by handle.
#pragma once

#include "efi/protocol-guid.h"
#include "efi/types.h"

inline constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID = {
    0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};

typedef UINT16 EFI_SMBIOS_HANDLE;
typedef UINT8 EFI_SMBIOS_TYPE;
// Start (and end) of a walk over the records.
constexpr EFI_SMBIOS_HANDLE SMBIOS_HANDLE_PI_RESERVED = 0xfffe;

// Every record begins {type, length of the formatted area, handle}; its
// strings follow the formatted area, each NUL-terminated, the set ended by an
// empty one.
struct __attribute__((packed)) EFI_SMBIOS_TABLE_HEADER {
    EFI_SMBIOS_TYPE Type;
    UINT8 Length;
    EFI_SMBIOS_HANDLE Handle;
};

struct EFI_SMBIOS_PROTOCOL;
struct EFI_SMBIOS_PROTOCOL {
    void *Add;           // not used here
    void *UpdateString;  // not used here
    void *Remove;        // not used here
    EFI_STATUS(EFIAPI *GetNext)(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TYPE *type,
                                EFI_SMBIOS_TABLE_HEADER **record, EFI_HANDLE *producer);
    UINT8 MajorVersion;
    UINT8 MinorVersion;
};
EFI_PROTOCOL_GUID_OF(EFI_SMBIOS_PROTOCOL, EFI_SMBIOS_PROTOCOL_GUID);

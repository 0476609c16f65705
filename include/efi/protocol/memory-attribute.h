// Memory attribute protocol: changes the page attributes (RO, XP, RP) of a
// range of memory that the firmware has mapped.
#pragma once

#include "efi/protocol-guid.h"
#include "efi/types.h"

inline constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    EFI_STATUS(EFIAPI *GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                            UINT64 length, UINT64 *attributes);
    EFI_STATUS(EFIAPI *SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                            UINT64 length, UINT64 attributes);
    EFI_STATUS(EFIAPI *ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base,
                                              UINT64 length, UINT64 attributes);
};
EFI_PROTOCOL_GUID_OF(EFI_MEMORY_ATTRIBUTE_PROTOCOL, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID);

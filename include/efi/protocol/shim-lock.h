// Lock protocol of a first-stage loader: verifies an image against the keys
// that loader trusts. Its Verify member uses the platform's standard x86-64
// calling convention, not the UEFI one.
#pragma once

#include "efi/protocol-guid.h"
#include "efi/types.h"

inline constexpr EFI_GUID SHIM_LOCK_PROTOCOL_GUID = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

struct SHIM_LOCK_PROTOCOL {
    EFI_STATUS(EFI_SYSV_ABI *Verify)(void *buffer, UINT32 size);
    // Further members exist in the loader's table; nothing here calls them.
    void *Hash;
    void *Context;
};
EFI_PROTOCOL_GUID_OF(SHIM_LOCK_PROTOCOL, SHIM_LOCK_PROTOCOL_GUID);

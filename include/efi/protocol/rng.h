/*
 * Declares the firmware's random number protocol, in which GetInfo lists the supported algorithms
 * and GetRNG fills a buffer using one of them.
 */
#pragma once

#include "efi/protocol-guid.h"
#include "efi/types.h"

inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// The raw entropy source, without conditioning.
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW_GUID = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};

struct EFI_RNG_PROTOCOL {
    // The list size is in bytes, not GUIDs: two algorithms need 32.
    EFI_STATUS(EFIAPI *GetInfo)(EFI_RNG_PROTOCOL *self, UINTN *algorithm_list_size, EFI_GUID *algorithm_list);
    // algorithm NULL means the driver's default.
    EFI_STATUS(EFIAPI *GetRNG)(EFI_RNG_PROTOCOL *self, const EFI_GUID *algorithm, UINTN length, UINT8 *value);
};
EFI_PROTOCOL_GUID_OF(EFI_RNG_PROTOCOL, EFI_RNG_PROTOCOL_GUID);

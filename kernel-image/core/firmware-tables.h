// The EFI system table and its configuration tables as the boot parameter
// page's efi_info block describes them, read without calling the firmware:
// on the boot-protocol path the firmware's boot services may be gone.
#pragma once

#include <stdint.h>

#include "boot-params.h"
#include "efi/types.h"

enum firmware_interface : int {
    FIRMWARE_EFI64 = 0,  // efi_loader_signature "EL64"
    FIRMWARE_EFI32 = 1,  // "EL32"
    FIRMWARE_NONE = 2,
};

constexpr uint32_t EFI_LOADER_SIGNATURE_64 = 0x34364c45;  // "EL64"
constexpr uint32_t EFI_LOADER_SIGNATURE_32 = 0x32334c45;  // "EL32"

int firmware_interface_type(const boot_params *params);
// efi_systab | efi_systab_hi << 32.
uint64_t firmware_system_table_address(const boot_params *params);
// The configuration table and its entry count: 0, or -22 when an out pointer
// is NULL, there is no system table or the signature names no EFI firmware.
int firmware_config_tables(const boot_params *params, uint64_t *table, uint32_t *count);
// The table address stored with `guid` (entries of 24 bytes for "EL64", 20
// for "EL32"; the first match wins), or 0.
uint64_t find_firmware_config_table(const boot_params *params, uint64_t table, uint32_t count, const EFI_GUID *guid);

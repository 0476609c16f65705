#include "firmware-tables.h"

#include "cmdline.h"
#include "physical-memory.h"
#include "setup-data.h"

// System table members (UEFI layouts of the two widths).
constexpr uint32_t SYSTAB64_TABLE_COUNT = 0x68, SYSTAB64_CONFIG_TABLE = 0x70;
constexpr uint32_t SYSTAB32_TABLE_COUNT = 0x40, SYSTAB32_CONFIG_TABLE = 0x44;
constexpr uint32_t CONFIG_ENTRY64_SIZE = 24, CONFIG_ENTRY32_SIZE = 20;
constexpr uint32_t CONFIG_ENTRY_TABLE = 16;
// EFI set-up data: the configuration table address at this data offset.
constexpr uint32_t EFI_SETUP_DATA_CONFIG_TABLE = 0x10;

// Joins single bytes, lowest first, so the address needs no alignment: 45 4c 36 34 reads as
// 0x34364c45.
static uint32_t read_u32(uint64_t address) {
    const uint8_t *p = physical_bytes(address);
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t read_u64(uint64_t address) { return read_u32(address) | (uint64_t)read_u32(address + 4) << 32; }

int firmware_interface_type(const boot_params *params) {
    uint32_t signature = params->efi_info.efi_loader_signature;
    if (signature == EFI_LOADER_SIGNATURE_64) return FIRMWARE_EFI64;
    if (signature == EFI_LOADER_SIGNATURE_32) return FIRMWARE_EFI32;
    return FIRMWARE_NONE;
}

uint64_t firmware_system_table_address(const boot_params *params) {
    return params->efi_info.efi_systab | (uint64_t)params->efi_info.efi_systab_hi << 32;
}

// The configuration table that a type-4 node of the setup_data chain names, or 0.
static uint64_t setup_data_config_table(const boot_params *params) {
    setup_data_walk walk;
    for (uint64_t node = setup_data_begin(&walk, params); node; node = setup_data_next(&walk)) {
        if (read_u32(node + 8) != SETUP_DATA_EFI) continue;
        // The walker vouches for the node's len bytes only: a node too short
        // to hold the address names no table, and the first such node decides.
        if (read_u32(node + 12) < EFI_SETUP_DATA_CONFIG_TABLE + 8) return 0;
        return read_u64(node + 16 + EFI_SETUP_DATA_CONFIG_TABLE);
    }
    return 0;
}

int firmware_config_tables(const boot_params *params, uint64_t *table, uint32_t *count) {
    if (!table || !count) return ERR_INVALID;
    uint64_t systab = firmware_system_table_address(params);
    if (!systab) return ERR_INVALID;
    switch (firmware_interface_type(params)) {
    case FIRMWARE_EFI64: {
        // An address from setup_data takes precedence over the system table's own pointer, but the
        // count still comes from the system table.
        uint64_t from_setup_data = setup_data_config_table(params);
        *table = from_setup_data ? from_setup_data : read_u64(systab + SYSTAB64_CONFIG_TABLE);
        *count = read_u32(systab + SYSTAB64_TABLE_COUNT);
        return 0;
    }
    case FIRMWARE_EFI32:
        *table = read_u32(systab + SYSTAB32_CONFIG_TABLE);
        *count = read_u32(systab + SYSTAB32_TABLE_COUNT);
        return 0;
    default:
        return ERR_INVALID;
    }
}

static bool guid_at(uint64_t address, const EFI_GUID *guid) {
    const uint8_t *have = physical_bytes(address);
    const uint8_t *want = (const uint8_t *)guid;
    for (int i = 0; i < 16; i++)
        if (have[i] != want[i]) return false;
    return true;
}

uint64_t find_firmware_config_table(const boot_params *params, uint64_t table, uint32_t count, const EFI_GUID *guid) {
    int type = firmware_interface_type(params);
    if (type == FIRMWARE_NONE) return 0;
    // An entry is a 16-byte GUID followed by a pointer of 8 or 4 bytes, hence 24 or 20. A wrong
    // stride would misalign each comparison after the first.
    uint32_t stride = type == FIRMWARE_EFI64 ? CONFIG_ENTRY64_SIZE : CONFIG_ENTRY32_SIZE;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t entry = table + (uint64_t)i * stride;
        if (!guid_at(entry, guid)) continue;
        return type == FIRMWARE_EFI64 ? read_u64(entry + CONFIG_ENTRY_TABLE) : read_u32(entry + CONFIG_ENTRY_TABLE);
    }
    return 0;
}

/*
 * Finds a vendor table by GUID with a linear scan of the system table's configuration entries,
 * read in the firmware's width.
 */
#include "config-table.h"

#include "firmware-layout.h"

void *lookup_config_table(const EFI_GUID *guid) {
    uint64_t count = firmware_read_word(system_table, SYSTEM_TABLE_TABLE_COUNT, SYSTEM_TABLE32_TABLE_COUNT);
    const uint8_t *entries = (const uint8_t *)(uintptr_t)firmware_read_word(
        system_table, SYSTEM_TABLE_CONFIGURATION_TABLE, SYSTEM_TABLE32_CONFIGURATION_TABLE);
    // An entry is a 16-byte GUID and a pointer, so the stride depends on the firmware's width
    // while the pointer's offset does not.
    uint64_t stride = firmware_layout(CONFIG_TABLE_ENTRY_SIZE, CONFIG_TABLE32_ENTRY_SIZE);
    for (uint64_t i = 0; i < count; i++) {
        const uint8_t *entry = entries + i * stride;
        if (efi_guid_equal(*(const EFI_GUID *)entry, *guid))
            return (void *)(uintptr_t)firmware_read_word(entry, CONFIG_TABLE_VENDOR_TABLE, CONFIG_TABLE_VENDOR_TABLE);
    }
    return nullptr;
}

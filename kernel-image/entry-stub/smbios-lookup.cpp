/*
 * Finds a record by type through the firmware's SMBIOS protocol and reads strings out of the set
 * that follows it in memory; a null record from the lookup passes through the string reader as
 * null.
 */
#include "smbios-lookup.h"

#include "boot-services.h"
#include "firmware-layout.h"

const EFI_SMBIOS_TABLE_HEADER *locate_smbios_record(uint8_t type) {
    void *smbios = nullptr;
    if (fw_locate_protocol(&EFI_SMBIOS_PROTOCOL_GUID, &smbios) != EFI_SUCCESS || !smbios) return nullptr;
    // The reserved handle makes the search start at the first record.
    EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
    EFI_SMBIOS_TYPE wanted = type;
    uint64_t record = 0;
    EFI_STATUS status = firmware_call_member(smbios, SMBIOS_GET_NEXT, SMBIOS32_GET_NEXT, fw_ptr(smbios),
                                             fw_ptr(&handle), fw_ptr(&wanted), fw_ptr(&record), fw_ptr(nullptr));
    if (status != EFI_SUCCESS) return nullptr;
    return (const EFI_SMBIOS_TABLE_HEADER *)(uintptr_t)record;
}

const char *smbios_record_string(const EFI_SMBIOS_TABLE_HEADER *record, const uint8_t *number) {
    if (!record) return nullptr;
    const char *text = (const char *)record + record->Length;
    for (uint32_t skip = 1; skip < *number; skip++) {
        // An empty string marks the end of the set.
        if (!*text) return nullptr;
        while (*text) text++;
        text++;
    }
    return text;
}

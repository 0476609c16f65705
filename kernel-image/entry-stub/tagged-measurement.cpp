/*
 * Builds a tagged event record for a range of memory and has the firmware hash the range, extend a
 * measurement register and log the record. The protocol is found on each call, with TCG2 tried
 * first. Both protocols take the same record and the same argument list, so one routine serves
 * them; they differ only in how the register index is obtained.
 */
#include "tagged-measurement.h"

#include "boot-services.h"
#include "core/mem.h"
#include "efi-log.h"
#include "efi/protocol/cc-measurement.h"
#include "efi/protocol/tcg2.h"
#include "firmware-layout.h"
#include "pool.h"

// The position of an entry is its tagged_event_index value. Each length counts the NUL: "Orvix
// initrd" has 12 characters, hence 13.
const tagged_event_entry tagged_event_table[2] = {
    {9, 0x8f3b22ec, 13, "Orvix initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

#if UINTPTR_MAX == 0xffffffffffffffffu
// Calls go through these numeric offsets and not through the structs, so a mismatch would call the
// wrong member.
static_assert(__builtin_offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == MEASURE_HASH_LOG_EXTEND);
static_assert(__builtin_offsetof(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent) == MEASURE_HASH_LOG_EXTEND);
static_assert(__builtin_offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == CC_MAP_PCR_TO_MR_INDEX);
#endif

// The record both protocols take: Size, the 14-byte event header (PCRIndex
// or MrIndex), then the tagged event.
struct __attribute__((packed)) tagged_event_record {
    uint32_t size;
    uint32_t header_size;
    // This 16-bit field puts the next one at offset 10, so the record must be packed; natural
    // alignment would insert two bytes.
    uint16_t header_version;
    uint32_t register_index;
    uint32_t event_type;
    uint32_t tagged_event_id;
    uint32_t tagged_event_data_size;
    char tagged_event_data[];
};
static_assert(sizeof(tagged_event_record) == 26);

// Measures through `protocol` (TCG2, or CC when is_cc).
static EFI_STATUS measure(void *protocol, bool is_cc, uint64_t data, uint64_t length, const tagged_event_entry *entry) {
    uint32_t register_index = entry->pcr_index;
    // Confidential-computing firmware has its own measurement registers, so the PCR number is
    // translated before it goes into the record.
    if (is_cc) {
        EFI_STATUS status = firmware_call_member(protocol, CC_MAP_PCR_TO_MR_INDEX, CC32_MAP_PCR_TO_MR_INDEX,
                                                 fw_ptr(protocol), fw_word(entry->pcr_index), fw_ptr(&register_index));
        if (status != EFI_SUCCESS) return status;
    }

    tagged_event_record *record = nullptr;
    EFI_STATUS status = fw_allocate_pool(EfiLoaderData, sizeof(tagged_event_record) + entry->description_length,
                                         (void **)&record);
    if (status != EFI_SUCCESS) return status;
    // Header and description together: the initrd event gives 26 + 13 = 39 bytes.
    record->size = (uint32_t)sizeof(tagged_event_record) + entry->description_length;
    record->header_size = 14;
    record->header_version = 1;
    record->register_index = register_index;
    record->event_type = EV_EVENT_TAG;
    record->tagged_event_id = entry->event_id;
    record->tagged_event_data_size = entry->description_length;
    kernel_memcpy(record->tagged_event_data, entry->description, entry->description_length);

    status = firmware_call_member(protocol, MEASURE_HASH_LOG_EXTEND, MEASURE32_HASH_LOG_EXTEND, fw_ptr(protocol),
                                  fw_u64(0), fw_u64(data), fw_u64(length), fw_ptr(record));
    // The record is needed only during the call and is released whether or not the measurement
    // succeeded.
    release_pool_ptr(&record);
    return status;
}

EFI_STATUS record_tagged_measurement(uint64_t data, uint64_t length, uint32_t event) {
    void *protocol = nullptr;
    bool is_cc = false;
    if (fw_locate_protocol(&EFI_TCG2_PROTOCOL_GUID, &protocol) != EFI_SUCCESS) {
        if (fw_locate_protocol(&EFI_CC_MEASUREMENT_PROTOCOL_GUID, &protocol) != EFI_SUCCESS) return EFI_UNSUPPORTED;
        is_cc = true;
    }
    // event indexes the table directly, so callers must pass 0 or 1.
    EFI_STATUS status = measure(protocol, is_cc, data, length, &tagged_event_table[event]);
    if (status != EFI_SUCCESS)
        stub_warning("Failed to measure data for event %d: 0x%lx\n", (int)event, (uint64_t)status);
    return status;
}

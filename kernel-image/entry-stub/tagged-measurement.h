// Tagged measurement events of the entry stub: the initrd and the load
// options, extended into PCR 9 through TCG2, or through the confidential-
// computing measurement protocol when there is no TCG2.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

enum tagged_event_index : uint32_t {
    TAGGED_EVENT_INITRD = 0,
    TAGGED_EVENT_LOAD_OPTIONS = 1,
};

// One entry of tagged_event_table.
struct tagged_event_entry {
    uint32_t pcr_index;
    uint32_t event_id;
    uint32_t description_length;  // bytes, NUL included
    char description[52];
};
static_assert(sizeof(tagged_event_entry) == 64);

extern const tagged_event_entry tagged_event_table[2];

// Hashes `length` bytes at `data` into the event's PCR with an EV_EVENT_TAG
// log record. EFI_UNSUPPORTED, silently, without either protocol; any other
// failure warns and is returned.
EFI_STATUS record_tagged_measurement(uint64_t data, uint64_t length, uint32_t event);

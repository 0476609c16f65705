// Read access to the machine's SMBIOS structure table, through the SMBIOS 3 or
// SMBIOS 2 entry point of the firmware's configuration table. Every walk stays
// within the table the entry point describes.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct SmbiosHeader {
    uint8_t type;
    uint8_t length;
    uint16_t handle;
} __attribute__((packed));

// OEM strings structure (type 11).
struct SmbiosTableType11 {
    SmbiosHeader header;
    uint8_t string_count;
} __attribute__((packed));

#define SMBIOS_TYPE_OEM_STRINGS 11u
#define SMBIOS_TYPE_END 127u

// First structure of `type` whose length byte is at least `min_length`, and
// in *ret_left (optional) the table bytes from it to the table's end; NULL
// and 0 when there is none.
const SmbiosHeader *smbios_table_find_type(uint8_t type, size_t min_length, size_t *ret_left);

// String number `nr` (from 1) of the structure's string set, or NULL.
const char *smbios_get_string(const SmbiosHeader *header, size_t nr, size_t left);

// Value of the first OEM string that reads `key` followed by '=', or NULL.
// Only the first OEM strings structure is searched.
const char *smbios_find_oem_string(const char *key);

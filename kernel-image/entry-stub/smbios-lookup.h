// SMBIOS records through the firmware's SMBIOS protocol.
#pragma once

#include <stdint.h>

#include "efi/protocol/smbios.h"

// The first record of `type`, or nullptr (no protocol, no such record).
const EFI_SMBIOS_TABLE_HEADER *locate_smbios_record(uint8_t type);
// The string that the string-number byte at `number` (inside the record's
// formatted area) names: numbers 0 and 1 give the first string; nullptr for
// no record, or when the set ends before the string.
const char *smbios_record_string(const EFI_SMBIOS_TABLE_HEADER *record, const uint8_t *number);

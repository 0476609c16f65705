// The unaccepted-memory table that tells the kernel which memory is still to
// be accepted.
#pragma once

#include <stdint.h>

#include "efi/efi.h"
#include "memory-map.h"

// Before the exit: reuses the table an earlier stage installed or installs an
// empty one sized for the unaccepted ranges of `map`.
EFI_STATUS prepare_unaccepted_table(uint64_t descriptor_count, const boot_memmap_table *map);
// After the exit: records [start, end) as unaccepted in the table.
void note_unaccepted_range(uint64_t start, uint64_t end);

#include "kernel-image/entry-stub/unaccepted-memory.h"

// PLACEHOLDER (does nothing yet): no table is looked up or installed.
EFI_STATUS prepare_unaccepted_table(uint64_t descriptor_count, const boot_memmap_table *map) { return EFI_SUCCESS; }

// PLACEHOLDER (does nothing yet): the range is not recorded.
void note_unaccepted_range(uint64_t start, uint64_t end) {}

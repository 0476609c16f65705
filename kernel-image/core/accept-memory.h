// Acceptance of memory that the firmware left unaccepted, on the
// boot-protocol path.
#pragma once

#include <stdint.h>

// True when the firmware tables named in the boot parameter page hold an
// unaccepted-memory table (it becomes the active one).
bool find_unaccepted_memory_table(void);
// Accepts every unit of [start, start + size) still marked unaccepted.
void accept_pending_range(uint64_t start, uint64_t size);

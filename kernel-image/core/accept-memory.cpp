#include "kernel-image/core/accept-memory.h"

// PLACEHOLDER (does nothing yet): no unaccepted-memory table is looked for.
bool find_unaccepted_memory_table(void) { return false; }

// PLACEHOLDER (does nothing yet): nothing is pending without a table.
void accept_pending_range(uint64_t start, uint64_t size) {}

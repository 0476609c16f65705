// Wiping secrets before their memory is released.
#pragma once

#include <stddef.h>

// Zeroes n bytes at p in a way the compiler may not drop as a dead store,
// even when the memory is freed right afterwards. NULL or n == 0 do nothing.
void explicit_wipe(void *p, size_t n);

// explicit_wipe of n bytes, then FreePool; NULL does nothing.
void wipe_and_free_pool(void *p, size_t n);

// The kernel image's own copy, move and fill. The bare-metal image exports
// them as memcpy, memmove and memset (zstd and compiler-generated code call
// those); host builds keep the C library's and call these by name.
#pragma once

#include <stddef.h>

extern "C" {
// Copies forward in 8-byte words. When the source lies below the destination
// and the two overlap, it warns ("Avoiding potentially unsafe overlapping
// memcpy()!") and copies byte by byte from the last byte down instead.
void *kernel_memcpy(void *dest, const void *src, size_t count);
// Overlap-safe copy, and a fill: the shared bodies of fundamental/copy-fill.h.
void *kernel_memmove(void *dest, const void *src, size_t count);
void *kernel_memset(void *dest, int value, size_t count);
// Zeroes secret bytes (seed material) before their memory is released. Unlike
// a memset into memory that is freed right after, the compiler cannot drop it.
void secure_zero(void *dest, size_t count);
}

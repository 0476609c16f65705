// The C names of the image's copy routines. zstd, and the compiler for struct
// copies and initialisations, call these; host builds keep the C library's.
#include <stddef.h>

#include "mem.h"

extern "C" {
// Default visibility: the linked image resolves every object's reference here.
__attribute__((visibility("default"))) void *memcpy(void *dest, const void *src, size_t count) {
    return kernel_memcpy(dest, src, count);
}

__attribute__((visibility("default"))) void *memmove(void *dest, const void *src, size_t count) {
    return kernel_memmove(dest, src, count);
}

__attribute__((visibility("default"))) void *memset(void *dest, int value, size_t count) {
    return kernel_memset(dest, value, count);
}
}

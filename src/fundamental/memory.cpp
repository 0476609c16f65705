// Built for firmware targets only: the host uses its C library's versions.
#include "fundamental/memory.h"

#include <stdint.h>

// The loops below must stay loops: without this the optimiser recognises
// them and emits calls to the very functions they implement.
#define NO_LIBCALL_RECOGNITION __attribute__((no_builtin))

extern "C" {

NO_LIBCALL_RECOGNITION void *memcpy(void *dest, const void *src, size_t n) {
    uint8_t *d = static_cast<uint8_t *>(dest);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    for (size_t i = 0; i < n; i++) d[i] = s[i];
    return dest;
}

NO_LIBCALL_RECOGNITION void *memmove(void *dest, const void *src, size_t n) {
    uint8_t *d = static_cast<uint8_t *>(dest);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    if (d < s) {
        for (size_t i = 0; i < n; i++) d[i] = s[i];
    } else if (d > s) {
        for (size_t i = n; i > 0; i--) d[i - 1] = s[i - 1];
    }
    return dest;
}

NO_LIBCALL_RECOGNITION void *memset(void *dest, int c, size_t n) {
    uint8_t *d = static_cast<uint8_t *>(dest);
    for (size_t i = 0; i < n; i++) d[i] = (uint8_t)c;
    return dest;
}

int memcmp(const void *a, const void *b, size_t n) {
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

}  // extern "C"

// Built for firmware targets only: the host uses its C library's versions.
//
// The stub copies every initrd, add-on and section through these, so they run
// at memory speed; the bodies and their size classes are in copy-fill.h,
// shared with the kernel image. Firmware hands over control with the
// direction flag clear and nothing here sets it.
#include "memory.h"

#include "copy-fill.h"

#include <stdint.h>

// The loops below must stay loops: without this the optimiser recognises
// them and emits calls to the very functions they implement.
#define NO_LIBCALL_RECOGNITION __attribute__((no_builtin))

extern "C" {

void *memcpy(void *dest, const void *src, size_t n) {
    copy_forward(static_cast<uint8_t *>(dest), static_cast<const uint8_t *>(src), n);
    return dest;
}

void *memmove(void *dest, const void *src, size_t n) {
    uint8_t *d = static_cast<uint8_t *>(dest);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    // Unsigned distance: a destination below the source, or at least n bytes
    // above it, can be copied forward.
    if ((uintptr_t)d - (uintptr_t)s >= n)
        copy_forward(d, s, n);
    else
        copy_backward(d, s, n);
    return dest;
}

void *memset(void *dest, int c, size_t n) {
    fill(static_cast<uint8_t *>(dest), (uint8_t)c, n);
    return dest;
}

NO_LIBCALL_RECOGNITION int memcmp(const void *a, const void *b, size_t n) {
    const uint8_t *x = static_cast<const uint8_t *>(a);
    const uint8_t *y = static_cast<const uint8_t *>(b);
    for (size_t i = 0; i < n; i++)
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    return 0;
}

}  // extern "C"

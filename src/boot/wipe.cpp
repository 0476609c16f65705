// Wiping secrets before their memory is released.
#include "boot/wipe.h"

#include "boot/util.h"

void explicit_wipe(void *p, size_t n) {
    if (!p || n == 0) return;
    __builtin_memset(p, 0, n);
    // The compiler must assume that this asm reads the buffer through p, so
    // the stores above are not dead even when FreePool follows at once.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

void wipe_and_free_pool(void *p, size_t n) {
    if (!p) return;
    explicit_wipe(p, n);
    BS->FreePool(p);
}

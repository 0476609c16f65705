#include "heap.h"

boot_heap_state boot_heap;
alignas(16) uint8_t boot_heap_area[BOOT_HEAP_SIZE];

void boot_heap_setup(void) {
    boot_heap.start = (uintptr_t)boot_heap_area;
    boot_heap.end = boot_heap.start + BOOT_HEAP_SIZE;
}

void *boot_heap_alloc(int32_t size) {
    if (size < 0) return nullptr;
    uintptr_t p = boot_heap.current ? boot_heap.current : boot_heap.start;
    p = (p + 7) & ~(uintptr_t)7;
    // Advanced even when the request fails: every later request fails too
    // until all blocks are released and the heap rewinds.
    boot_heap.current = p + (uintptr_t)size;
    if (boot_heap.end && boot_heap.current >= boot_heap.end) return nullptr;
    boot_heap.live_count++;
    return (void *)p;
}

void boot_heap_release(void *) {
    if (--boot_heap.live_count == 0) boot_heap.current = boot_heap.start;
}

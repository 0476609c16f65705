// The boot heap: a 192 KiB bump allocator that rewinds when its last live
// block is released. Blocks are 8-byte aligned and have no header.
#pragma once

#include <stdint.h>

constexpr uint32_t BOOT_HEAP_SIZE = 0x30000;

struct boot_heap_state {
    uintptr_t start;     // 0 until set up
    uintptr_t end;       // first byte past the area; 0 = no limit
    uintptr_t current;   // next free byte; 0 reads as start
    int32_t live_count;  // blocks handed out and not released
};

extern boot_heap_state boot_heap;
// The heap's area in the image's zero-initialised data.
extern uint8_t boot_heap_area[BOOT_HEAP_SIZE];

// start = boot_heap_area, end = start + BOOT_HEAP_SIZE (current and the live
// count are left alone). Flows call it before the first allocation.
void boot_heap_setup(void);
// NULL for a negative size or when the heap is exhausted. A failed request
// still advances current, so later requests fail until the rewind.
void *boot_heap_alloc(int32_t size);
// Lowers the live count; at 0 the heap rewinds to start. `block` is not examined.
void boot_heap_release(void *block);

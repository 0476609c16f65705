#include "rm-setup.h"

rm_heap_state rm_heap;

uintptr_t rm_heap_end_from(uint16_t heap_end_ptr, uintptr_t stack_pointer) {
    // Loaders hand heap_end_ptr values such as 0xfe00, whose + 0x200 would
    // wrap to 0 in 16 bits; the stack keeps its 0x400 bytes.
    uintptr_t end = (uintptr_t)heap_end_ptr + 0x200;
    uintptr_t below_stack = stack_pointer > 0x400 ? stack_pointer - 0x400 : 0;
    return end < below_stack ? end : below_stack;
}

void *rm_heap_take(uint32_t bytes) {
    if (bytes > rm_heap_free()) return nullptr;
    void *p = (void *)(uintptr_t)rm_heap.next;
    rm_heap.next += bytes;
    return p;
}

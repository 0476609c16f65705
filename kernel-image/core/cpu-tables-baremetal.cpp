/*
 * Executes the fault-address, IDT and cache-flush instructions directly.
 */
#include "cpu-tables.h"

uint64_t cpu_read_cr2(void) {
    uint64_t value;
    __asm__ volatile("mov %%cr2, %0" : "=r"(value));
    return value;
}

void cpu_load_idt(uint64_t base, uint16_t limit) {
    struct __attribute__((packed)) {
        uint16_t limit;
        uint64_t base;
    } pointer = {limit, base};
    __asm__ volatile("lidt %0" : : "m"(pointer) : "memory");
}

void cpu_flush_page_cache_lines(uint64_t page) {
    // Orders earlier stores before the flushes. The loop then issues 4096 / 64 = 64 of them, and
    // `page` must be mapped.
    __asm__ volatile("mfence" ::: "memory");
    for (uint64_t line = 0; line < 4096; line += 64) __asm__ volatile("clflush (%0)" : : "r"(page + line) : "memory");
}

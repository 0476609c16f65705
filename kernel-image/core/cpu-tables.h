// The page-fault address, descriptor-table and cache instructions of the
// identity tables and the early exception handling (CR3 and the other
// control registers are in cpu.h). Bare-metal builds execute them
// (cpu-tables-baremetal.cpp); host builds record them in a simulated state
// that the tests drive (cpu-tables-host.cpp).
#pragma once

#include <stdint.h>

uint64_t cpu_read_cr2(void);
// lidt with this base and limit.
void cpu_load_idt(uint64_t base, uint16_t limit);
// Memory fence, then every 64-byte cache line of the 4 KiB page at `page`
// written back and invalidated.
void cpu_flush_page_cache_lines(uint64_t page);

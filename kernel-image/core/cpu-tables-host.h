// Host builds: the simulated state behind cpu-tables.h, which tests set and
// inspect. Nothing of the bare-metal image sees this.
#pragma once

#include <stdint.h>
#include <vector>

struct host_cpu_tables_state {
    uint64_t cr2 = 0;
    uint64_t idt_base = 0;
    uint16_t idt_limit = 0;
    uint32_t idt_loads = 0;
    std::vector<uint64_t> flushed_pages;  // one entry per cpu_flush_page_cache_lines
};

extern host_cpu_tables_state host_cpu_tables;

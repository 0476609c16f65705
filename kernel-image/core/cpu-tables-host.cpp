/*
 * Replaces the instructions with reads and records of host_cpu_tables, without touching real
 * tables or caches.
 */
#include "cpu-tables-host.h"

#include "cpu-tables.h"

host_cpu_tables_state host_cpu_tables;

uint64_t cpu_read_cr2(void) { return host_cpu_tables.cr2; }

void cpu_load_idt(uint64_t base, uint16_t limit) {
    host_cpu_tables.idt_base = base;
    host_cpu_tables.idt_limit = limit;
    host_cpu_tables.idt_loads++;
}

// Repeated pages stay in the list, in call order.
void cpu_flush_page_cache_lines(uint64_t page) { host_cpu_tables.flushed_pages.push_back(page); }

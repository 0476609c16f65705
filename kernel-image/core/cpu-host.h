// The processor that host builds of the core run on: tests describe it here
// before calling the code under test. Only the host build has it.
#pragma once

#include <stdint.h>

#include "cpu.h"

struct host_cpuid_leaf {
    uint32_t leaf, subleaf;
    cpuid_regs regs;
};

struct host_cpu_model {
    host_cpuid_leaf leaves[16];  // leaves not listed read as all zero
    uint32_t leaf_count;
    uint64_t cr0, cr3, cr4;
    bool fpu_present;          // what FNINIT/FNSTSW/FNSTCW find
    uint32_t rdrand_failures;  // attempts that fail before one succeeds
    uint64_t rdrand_value;
    uint32_t rdrand_attempts;  // counted
    uint64_t tsc;
    uint32_t tsc_reads;   // counted
    uint32_t cr3_writes;  // counted
    uint64_t gdt_base;    // the last LGDT
    uint16_t gdt_limit;
    // The paging trampoline's run: counted, then the hook (when set) sees the
    // copy and the table before the model loads CR3 and toggles CR4.LA57.
    uint32_t trampoline_calls;
    void (*trampoline_hook)(uint64_t code, uint64_t top_level_table);
};

extern host_cpu_model host_cpu;

// Resets the model to a processor with no CPUID leaves and CR0.PG set.
void host_cpu_reset(void);
// Adds or replaces a CPUID leaf.
void host_cpu_set_leaf(uint32_t leaf, uint32_t subleaf, cpuid_regs regs);

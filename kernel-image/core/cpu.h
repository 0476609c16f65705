// The processor instructions that the core's C++ code executes: CPUID, the
// control registers, the EFER MSR, RDRAND, RDTSC and the x87 presence probe.
// Bare-metal builds execute them (cpu-baremetal.cpp); host builds act on the
// processor model that tests describe (cpu-host.cpp, cpu-host.h).
#pragma once

#include <stdint.h>

struct cpuid_regs {
    uint32_t eax, ebx, ecx, edx;
};

constexpr uint64_t CR0_PG = 1ull << 31;
constexpr uint64_t CR0_EM = 1ull << 2;
constexpr uint64_t CR0_TS = 1ull << 3;
constexpr uint64_t CR4_LA57 = 1ull << 12;

void cpu_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs *out);
uint64_t cpu_read_cr0(void);
void cpu_write_cr0(uint64_t value);
uint64_t cpu_read_cr3(void);
void cpu_write_cr3(uint64_t value);
uint64_t cpu_read_cr4(void);
// One RDRAND attempt: false when the processor had no value ready (carry clear).
bool cpu_rdrand64(uint64_t *value);
// Attempts before RDRAND counts as failing: a working unit that runs dry
// recovers within a few; one that fails this often is broken.
constexpr int RDRAND_ATTEMPTS = 10;
uint64_t cpu_read_tsc(void);
// LGDT of a descriptor table at `base` with `limit`.
void cpu_load_gdt(uint64_t base, uint16_t limit);
// FNINIT, then the status and control words stored over words preset to 0xffff.
void cpu_probe_fpu(uint16_t *status, uint16_t *control);

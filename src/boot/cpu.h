// Processor identification, model-specific registers and hardware entropy.
//
// Everything that executes CPUID, RDMSR, RDRAND or RDTSC goes through this
// table so that host tests can describe any processor (a confidential guest,
// a machine without RDRAND) by pointing `cpu` at a fake of their own.
#pragma once

#include <stdint.h>

struct CpuidResult {
    uint32_t eax;
    uint32_t ebx;
    uint32_t ecx;
    uint32_t edx;
};

struct CpuAccess {
    void (*cpuid)(uint32_t leaf, uint32_t subleaf, CpuidResult *out);
    uint64_t (*read_msr)(uint32_t index);
    // false when the processor has no RDRAND or it kept failing.
    bool (*rdrand64)(uint64_t *value);
    uint64_t (*read_tsc)(void);
};

// The processor itself on firmware. Host builds describe a machine without a
// hypervisor, RDRAND or time-stamp counter.
extern const CpuAccess cpu_native;

// What the stub uses; host tests replace it.
extern const CpuAccess *cpu;

inline CpuidResult cpuid(uint32_t leaf, uint32_t subleaf = 0) {
    CpuidResult r = {};
    cpu->cpuid(leaf, subleaf, &r);
    return r;
}

// The processor's capabilities as the core's early code needs them: probed
// once, then answered from the stored words. A capability is named by its bit
// number, word x 32 + bit.
#pragma once

#include <stdint.h>

#include "cpu.h"

constexpr uint32_t CPU_FEATURE_WORDS = 17;
constexpr uint32_t CPU_WORD_LEAF1_EDX = 0;  // bit 0 also set by the FPU probe
constexpr uint32_t CPU_WORD_EXT1_EDX = 1;   // CPUID 0x80000001 EDX
constexpr uint32_t CPU_WORD_LEAF1_ECX = 4;
constexpr uint32_t CPU_WORD_EXT1_ECX = 6;    // CPUID 0x80000001 ECX
constexpr uint32_t CPU_WORD_LEAF7_ECX = 16;  // CPUID 7.0 ECX

constexpr uint32_t CPU_CAP_FPU = 0;
constexpr uint32_t CPU_CAP_TSC = 4;
constexpr uint32_t CPU_CAP_RDRAND = 4 * 32 + 30;  // 158
constexpr uint32_t CPU_CAP_LA57 = 16 * 32 + 16;

struct cpu_feature_state {
    bool probed;
    uint32_t words[CPU_FEATURE_WORDS];
    char vendor[13];    // CPUID 0 EBX, EDX, ECX and a NUL
    uint32_t max_leaf;  // CPUID 0 EAX
    uint32_t family;    // (leaf 1 EAX >> 8) & 0xf
    uint32_t model;     // (EAX >> 4) & 0xf, plus (EAX >> 12) & 0xf0 above family 5
};

extern cpu_feature_state cpu_features;

void probe_cpu_features(void);
void ensure_cpu_features_probed(void);
bool test_cpu_capability(uint32_t bit);
void read_cpuid_leaf(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx);

/*
 * Fills cpu_features from an FPU probe and CPUID, then answers capability queries from the stored
 * words. test_cpu_capability probes on first use, so its callers need no set-up call, while
 * read_cpuid_leaf asks the processor each time.
 */
#include "cpu-features.h"

cpu_feature_state cpu_features;

constexpr uint16_t FPU_CONTROL_PROBE_MASK = 0x103f;
constexpr uint16_t FPU_CONTROL_AFTER_INIT = 0x3f;

// x87 instructions trap while CR0.EM or CR0.TS is set, so both are cleared first, and they stay
// clear afterwards.
static bool fpu_responds(void) {
    uint64_t cr0 = cpu_read_cr0();
    if (cr0 & (CR0_EM | CR0_TS)) cpu_write_cr0(cr0 & ~(CR0_EM | CR0_TS));
    uint16_t status, control;
    cpu_probe_fpu(&status, &control);
    // FNINIT leaves 0x37f in the control word, and 0x37f & 0x103f = 0x3f passes; an untouched
    // 0xffff gives 0x103f and fails.
    return status == 0 && (control & FPU_CONTROL_PROBE_MASK) == FPU_CONTROL_AFTER_INIT;
}

static void store_vendor_word(char *to, uint32_t word) {
    for (int i = 0; i < 4; i++) to[i] = (char)(word >> (8 * i));
}

void probe_cpu_features(void) {
    cpu_features = {};
    cpu_features.probed = true;
    if (fpu_responds()) cpu_features.words[CPU_WORD_LEAF1_EDX] |= 1u << CPU_CAP_FPU;

    cpuid_regs r;
    cpu_cpuid(0, 0, &r);
    cpu_features.max_leaf = r.eax;
    store_vendor_word(cpu_features.vendor, r.ebx);
    store_vendor_word(cpu_features.vendor + 4, r.edx);
    store_vendor_word(cpu_features.vendor + 8, r.ecx);

    if (r.eax >= 1 && r.eax <= 0xffff) {
        cpu_cpuid(1, 0, &r);
        // Replaces the whole word, so the FPU probe's bit lasts only when leaf 1 is not read.
        cpu_features.words[CPU_WORD_LEAF1_EDX] = r.edx;
        cpu_features.words[CPU_WORD_LEAF1_ECX] = r.ecx;
        cpu_features.family = (r.eax >> 8) & 0xf;
        cpu_features.model = (r.eax >> 4) & 0xf;
        // EAX 0x906ea has family 6 and base model 0xe; the shift and mask add 0x90, giving model
        // 0x9e.
        if (cpu_features.family > 5) cpu_features.model += (r.eax >> 12) & 0xf0;
    }
    if (cpu_features.max_leaf > 6) {
        cpu_cpuid(7, 0, &r);
        cpu_features.words[CPU_WORD_LEAF7_ECX] = r.ecx;
    }
    cpu_cpuid(0x80000000, 0, &r);
    if (r.eax >= 0x80000001 && r.eax <= 0x8000ffff) {
        cpu_cpuid(0x80000001, 0, &r);
        cpu_features.words[CPU_WORD_EXT1_ECX] = r.ecx;
        cpu_features.words[CPU_WORD_EXT1_EDX] = r.edx;
    }
}

void ensure_cpu_features_probed(void) {
    if (!cpu_features.probed) probe_cpu_features();
}

bool test_cpu_capability(uint32_t bit) {
    ensure_cpu_features_probed();
    // Bit 158 is word 4, bit 30; numbers from 17 x 32 = 544 up lie outside the array and read as
    // absent.
    if (bit / 32 >= CPU_FEATURE_WORDS) return false;
    return (cpu_features.words[bit / 32] >> (bit % 32)) & 1;
}

void read_cpuid_leaf(uint32_t leaf, uint32_t subleaf, uint32_t *eax, uint32_t *ebx, uint32_t *ecx, uint32_t *edx) {
    cpuid_regs r;
    cpu_cpuid(leaf, subleaf, &r);
    *eax = r.eax;
    *ebx = r.ebx;
    *ecx = r.ecx;
    *edx = r.edx;
}

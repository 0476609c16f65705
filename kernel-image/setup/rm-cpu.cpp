// The processor check: long mode and the features the kernel image needs.
#include "rm-setup.h"

namespace {

constexpr int WORDS = 22;
// Words beyond the first two are zero and so require nothing. The index matches cpu.flags: word 0
// is EDX of leaf 1, word 1 is EDX of leaf 0x80000001.
constexpr uint32_t REQUIRED[WORDS] = {0x0700a169, 0x20000000};  // fpu pse msr pae cx8 pge cmov fxsr sse sse2; lm

struct feature_name {
    uint8_t word, bit;
    const char *name;
};

struct cpu_state {
    uint32_t flags[WORDS];
    char vendor[13];
    uint32_t family, model;
    int32_t level;
};
// Shared by the helpers below; cpu_check clears it before the first read, so words that no CPUID
// leaf fills stay zero and count as absent.
cpu_state cpu;

constexpr uint32_t LONG_MODE = 1u << 29;

void read_features() {
    uint16_t status = 0xffff, control = 0xffff;
    rm_fpu_probe(&status, &control);
    // A freshly initialised FPU shows status 0 and all exceptions masked: a control word of 0x37f
    // gives 0x3f under this mask.
    if (status == 0 && (control & 0x103f) == 0x3f) cpu.flags[0] |= 1;

    // A processor without CPUID (EFLAGS.ID fixed) has nothing more to tell,
    // and CPUID would be an invalid opcode there.
    if (!rm_has_cpuid()) return;
    rm_cpuid_result r = rm_cpuid(0, 0);
    uint32_t max_leaf = r.eax;
    // CPUID returns the vendor string in the order EBX, EDX, ECX, which is why the registers are
    // not copied in sequence.
    rm_memcpy(cpu.vendor, &r.ebx, 4);
    rm_memcpy(cpu.vendor + 4, &r.edx, 4);
    rm_memcpy(cpu.vendor + 8, &r.ecx, 4);
    cpu.vendor[12] = 0;
    if (max_leaf >= 1 && max_leaf <= 0xffff) {
        r = rm_cpuid(1, 0);
        // The assignment replaces the whole word, so the FPU bit found by the probe is carried
        // over by hand.
        cpu.flags[0] = r.edx | (cpu.flags[0] & 1);
        cpu.flags[4] = r.ecx;
        cpu.family = (r.eax >> 8) & 0xf;
        cpu.level = (int32_t)cpu.family;
        cpu.model = (r.eax >> 4) & 0xf;
        // The extended model supplies the high nibble: EAX 0x306a9 has family 6, model 0xa and
        // extended model 3, giving 0x3a. The extended family is not added, so family stays within
        // 0..15.
        if (cpu.family > 5) cpu.model += ((r.eax >> 16) & 0xf) << 4;
    }
    if (max_leaf > 6 && max_leaf <= 0xffff) cpu.flags[16] = rm_cpuid(7, 0).ecx;
    uint32_t max_extended = rm_cpuid(0x80000000, 0).eax;
    // The range test rejects processors without extended leaves, whose answer to 0x80000000 need
    // not be a leaf number at all.
    if (max_extended >= 0x80000001 && max_extended <= 0x8000ffff) {
        r = rm_cpuid(0x80000001, 0);
        cpu.flags[1] = r.edx;
        cpu.flags[6] = r.ecx;
    }
}

// Fills missing[] with the absent bits of each word and returns one bit per word that lacks
// something, so 1 means that word 0 alone falls short.
uint32_t missing_features(uint32_t missing[WORDS]) {
    uint32_t mask = 0;
    for (int i = 0; i < WORDS; i++) {
        missing[i] = REQUIRED[i] & ~cpu.flags[i];
        if (missing[i]) mask |= 1u << i;
    }
    return mask;
}

bool vendor_is(const char *name) { return !rm_strcmp(cpu.vendor, name); }

constexpr uint32_t SSE = 1u << 25, SSE2 = 1u << 26, CX8 = 1u << 8, PAE = 1u << 6;

int cpu_check(int32_t *level, uint32_t missing[WORDS]) {
    rm_memset(&cpu, 0, sizeof(cpu));
    // The level that stands when there is no CPUID to report a family.
    cpu.level = 4;
    read_features();
    uint32_t mask = missing_features(missing);
    if (cpu.flags[1] & LONG_MODE) cpu.level = 64;

    // The repairs below touch only features of word 0. If long mode is missing too, the mask is 3
    // and none of them is tried.
    if (mask == 1) {
        if ((missing[0] & ~(SSE | SSE2)) == 0 && vendor_is("AuthenticAMD")) {
            uint64_t hwcr = rm_read_msr(0xc0010015);
            rm_write_msr(0xc0010015, hwcr & ~(1ull << 15));
            // CPUID is read again because only a fresh read shows whether the MSR change brought
            // the SSE bits back.
            read_features();
        } else if (missing[0] == CX8 && vendor_is("CentaurHauls") && cpu.model >= 6) {
            uint64_t fcr = rm_read_msr(0x1107);
            rm_write_msr(0x1107, fcr | 0x82);
            // The bit is set by hand here, without asking CPUID again.
            cpu.flags[0] |= CX8;
        } else if (vendor_is("GenuineTMx86")) {
            uint64_t saved = rm_read_msr(0x80860004);
            // The MSR is opened up just for the CPUID read that follows, then gets its saved value
            // back.
            rm_write_msr(0x80860004, saved | 0xffffffffull);
            cpu.flags[0] = rm_cpuid(1, 0).edx;
            rm_write_msr(0x80860004, saved);
        } else if (missing[0] == PAE && vendor_is("GenuineIntel") && cpu.family == 6 &&
                   (cpu.model == 9 || cpu.model == 13)) {
            if (rm_flag_present("forcepae")) {
                rm_console_puts("WARNING: Forcing PAE in CPU flags\n");
                cpu.flags[0] |= PAE;
            } else {
                rm_console_puts("WARNING: PAE disabled. Use parameter 'forcepae' to enable at your own risk!\n");
            }
        }
        // Recomputed after the repairs, so that missing[] lists just what is still absent when the
        // caller reports it.
        mask = missing_features(missing);
        // A second read takes the level from the family again.
        if (cpu.flags[1] & LONG_MODE) cpu.level = 64;
    }
    *level = cpu.level;
    // The condition groups as (level too low || mask) ? -1 : 0. By now level and missing[] are
    // filled in for success and failure alike.
    return cpu.level < RM_REQUIRED_LEVEL || mask ? -1 : 0;
}

const feature_name NAMES[] = {
    {0, 0, "fpu"},   {0, 3, "pse"},  {0, 5, "msr"},   {0, 6, "pae"}, {0, 8, "cx8"},   {0, 13, "pge"},   {0, 15, "cmov"},
    {0, 24, "fxsr"}, {0, 25, "sse"}, {0, 26, "sse2"}, {1, 29, "lm"}, {3, 20, "nopl"}, {3, 25, "cpuid"},
};

const char *feature_name_of(int word, int bit) {
    for (const feature_name &f : NAMES)
        if (f.word == word && f.bit == bit) return f.name;
    return nullptr;
}

void print_level(const char *text, int32_t level) {
    char name[16];
    // The copy of 7 bytes includes the terminator. Family 15 is shown as 6, so it prints "i686",
    // while level 5 prints "i586".
    if (level == 64)
        rm_memcpy(name, "x86-64", 7);
    else
        rm_sprintf(name, "i%d86", level == 15 ? 6 : level);
    rm_format_print(text, name);
}

}  // namespace

int rm_cpu_validate(int32_t *level) {
    uint32_t missing[WORDS];
    int err = cpu_check(level, missing);
    // The level is tested before err because a low level also sets err, and would otherwise be
    // reported as a plain list of features.
    if (*level < RM_REQUIRED_LEVEL) {
        print_level("This kernel requires an %s CPU, ", RM_REQUIRED_LEVEL);
        print_level("but only detected an %s CPU.\n", *level);
        return -1;
    }
    if (err) {
        rm_console_puts("This kernel requires the following features not present on the CPU:\n");
        for (int word = 0; word < WORDS; word++)
            for (int bit = 0; bit < 32; bit++) {
                if (!(missing[word] & (1u << bit))) continue;
                // Bits without an entry in NAMES are printed as word:bit, for example 4:13.
                const char *name = feature_name_of(word, bit);
                if (name)
                    rm_format_print("%s ", name);
                else
                    rm_format_print("%d:%d ", word, bit);
            }
        rm_console_putc('\n');
        return -1;
    }
    return 0;  // no erratum is checked
}

/*
 * Wraps single processor instructions in inline assembly and keeps no state of its own. The
 * control register writes and the GDT load name memory as clobbered, so the compiler does not
 * carry cached memory values across them.
 */
#include "cpu.h"

void cpu_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs *out) {
    __asm__ volatile("cpuid"
                     : "=a"(out->eax), "=b"(out->ebx), "=c"(out->ecx), "=d"(out->edx)
                     : "a"(leaf), "c"(subleaf));
}

uint64_t cpu_read_cr0(void) {
    uint64_t value;
    __asm__ volatile("mov %%cr0, %0" : "=r"(value));
    return value;
}

void cpu_write_cr0(uint64_t value) { __asm__ volatile("mov %0, %%cr0" : : "r"(value) : "memory"); }

uint64_t cpu_read_cr3(void) {
    uint64_t value;
    __asm__ volatile("mov %%cr3, %0" : "=r"(value));
    return value;
}

void cpu_write_cr3(uint64_t value) { __asm__ volatile("mov %0, %%cr3" : : "r"(value) : "memory"); }

uint64_t cpu_read_cr4(void) {
    uint64_t value;
    __asm__ volatile("mov %%cr4, %0" : "=r"(value));
    return value;
}

bool cpu_rdrand64(uint64_t *value) {
    bool ok;
    // The carry flag is the result; after a failure *value holds no random number and must not be
    // used.
    __asm__ volatile("rdrand %0" : "=r"(*value), "=@ccc"(ok));
    return ok;
}

uint64_t cpu_read_tsc(void) {
    uint32_t low, high;
    __asm__ volatile("rdtsc" : "=a"(low), "=d"(high));
    return (uint64_t)high << 32 | low;
}

void cpu_probe_fpu(uint16_t *status, uint16_t *control) {
    *status = 0xffff;
    *control = 0xffff;
    // Without an FPU nothing is stored, so the preset 0xffff words survive for the caller to
    // recognise.
    __asm__ volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(*status), "+m"(*control));
}

void cpu_load_gdt(uint64_t base, uint16_t limit) {
    // LGDT reads ten bytes, limit first; without packing, six bytes of padding would separate the
    // two fields.
    struct __attribute__((packed)) {
        uint16_t limit;
        uint64_t base;
    } pseudo_descriptor = {limit, base};
    __asm__ volatile("lgdt %0" : : "m"(pseudo_descriptor) : "memory");
}

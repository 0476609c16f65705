#include "cc-cpu.h"

uint64_t cc_read_msr(uint32_t index) {
    uint32_t low, high;
    __asm__ volatile("rdmsr" : "=a"(low), "=d"(high) : "c"(index));
    return (uint64_t)high << 32 | low;
}

void cc_write_msr(uint32_t index, uint64_t value) {
    __asm__ volatile("wrmsr" : : "c"(index), "a"((uint32_t)value), "d"((uint32_t)(value >> 32)) : "memory");
}

// rep; vmmcall: the assembler of older toolchains has no VMGEXIT mnemonic.
void cc_vmgexit(void) { __asm__ volatile(".byte 0xf3, 0x0f, 0x01, 0xd9" ::: "memory"); }

int cc_pvalidate(uint64_t address, bool validate, bool *unchanged) {
    int rc;
    bool carry;
    __asm__ volatile(".byte 0xf2, 0x0f, 0x01, 0xff"
                     : "=a"(rc), "=@ccc"(carry)
                     : "a"(address), "c"(0), "d"((uint32_t)validate)
                     : "memory");
    *unchanged = carry;
    return rc;
}

int cc_rmpadjust(uint64_t address, uint64_t attributes) {
    int rc;
    __asm__ volatile(".byte 0xf3, 0x0f, 0x01, 0xfe" : "=a"(rc) : "a"(address), "c"(0), "d"(attributes) : "memory");
    return rc;
}

uint64_t cc_xgetbv(uint32_t index) {
    uint32_t low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
    return (uint64_t)high << 32 | low;
}

bool cc_irq_save_disable(void) {
    uint64_t flags;
    __asm__ volatile("pushfq; popq %0; cli" : "=r"(flags) : : "memory");
    return flags & 0x200;
}

void cc_irq_restore(bool enabled) {
    if (enabled) __asm__ volatile("sti" ::: "memory");
}

void cc_write_cr4(uint64_t value) { __asm__ volatile("mov %0, %%cr4" : : "r"(value) : "memory"); }

void cc_halt_with_unmapped_stack(void) {
    __asm__ volatile("mov $-4096, %%rsp\n1: hlt\n\tjmp 1b" ::: "memory");
    __builtin_unreachable();
}

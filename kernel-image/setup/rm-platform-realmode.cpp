// The machine as the real-mode setup program reaches it: segment registers,
// port and processor instructions. Built only for the 16-bit target.
#include "rm-setup.h"

// Carries out the machine requests with inline assembly. Pointers to the program's own data are
// offsets in the data segment, so DS alone turns them into linear or far addresses, while memory
// elsewhere is reached through FS. Port accesses go through rm_port_io and need rm_install_port_io
// first.
extern "C" char __rm_bss_end[];

uint16_t rm_data_segment(void) {
    uint16_t segment;
    asm volatile("movw %%ds, %0" : "=rm"(segment));
    return segment;
}

// With DS = 0x9000 and p = 0x1234 the result is 0x90000 + 0x1234 = 0x91234.
uint32_t rm_linear(const void *p) { return (uint32_t)rm_data_segment() * 16 + (uint32_t)(uintptr_t)p; }

void rm_far_pointer(const void *p, uint16_t *segment, uint16_t *offset) {
    *segment = rm_data_segment();
    *offset = (uint16_t)(uintptr_t)p;
}

uintptr_t rm_stack_pointer(void) {
    uint32_t sp;
    asm volatile("movl %%esp, %0" : "=rm"(sp));
    return sp;
}

uintptr_t rm_bss_end(void) { return (uintptr_t)__rm_bss_end; }
// Pointers already count from the start of the segment, so its base is 0.
uintptr_t rm_segment_base(void) { return 0; }

// FS-relative accesses: FS is set for each access, so nothing else relies
// on its value.
uint8_t rm_far_read8(uint16_t segment, uint16_t offset) {
    uint8_t v;
    // The offset is zero-extended because the address uses the full 32-bit register. The result
    // may share a register with an input, since both inputs are consumed before it is written.
    asm volatile("movw %1, %%fs\n\tmovb %%fs:(%2), %0" : "=q"(v) : "r"(segment), "b"((uint32_t)offset));
    return v;
}

uint16_t rm_far_read16(uint16_t segment, uint16_t offset) {
    uint16_t v;
    asm volatile("movw %1, %%fs\n\tmovw %%fs:(%2), %0" : "=r"(v) : "r"(segment), "b"((uint32_t)offset));
    return v;
}

uint32_t rm_far_read32(uint16_t segment, uint16_t offset) {
    uint32_t v;
    asm volatile("movw %1, %%fs\n\tmovl %%fs:(%2), %0" : "=r"(v) : "r"(segment), "b"((uint32_t)offset));
    return v;
}

void rm_far_write16(uint16_t segment, uint16_t offset, uint16_t value) {
    // The memory clobber keeps the compiler from holding values in registers across a store it
    // cannot see.
    asm volatile("movw %0, %%fs\n\tmovw %1, %%fs:(%2)" : : "r"(segment), "r"(value), "b"((uint32_t)offset) : "memory");
}

void rm_far_write32(uint16_t segment, uint16_t offset, uint32_t value) {
    asm volatile("movw %0, %%fs\n\tmovl %1, %%fs:(%2)" : : "r"(segment), "r"(value), "b"((uint32_t)offset) : "memory");
}

rm_cpuid_result rm_cpuid(uint32_t leaf, uint32_t subleaf) {
    rm_cpuid_result r;
    asm volatile("cpuid" : "=a"(r.eax), "=b"(r.ebx), "=c"(r.ecx), "=d"(r.edx) : "a"(leaf), "c"(subleaf));
    return r;
}

uint64_t rm_read_msr(uint32_t msr) {
    uint32_t lo, hi;
    asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
    // The high half is widened before the shift; a 32-bit shift by 32 would be undefined.
    return (uint64_t)hi << 32 | lo;
}

void rm_write_msr(uint32_t msr, uint64_t value) {
    asm volatile("wrmsr" : : "c"(msr), "a"((uint32_t)value), "d"((uint32_t)(value >> 32)));
}

bool rm_has_cpuid(void) {
    uint32_t before, after;
    // The first push keeps the original flags for the last popfl. The second is read, gets bit 21
    // flipped, is loaded and read back; the flip sticks only where CPUID exists.
    asm volatile("pushfl\n\t"
                 "pushfl\n\t"
                 "popl %0\n\t"
                 "movl %0, %1\n\t"
                 "xorl $0x200000, %1\n\t"
                 "pushl %1\n\t"
                 "popfl\n\t"
                 "pushfl\n\t"
                 "popl %1\n\t"
                 "popfl"
                 : "=&r"(before), "=&r"(after));
    return (before ^ after) & 0x200000;
}

void rm_fpu_probe(uint16_t *status, uint16_t *control) {
    uint32_t cr0;
    asm volatile("movl %%cr0, %0" : "=r"(cr0));
    // With either bit set, the FPU instructions below would trap instead of running.
    if (cr0 & 0xc) {
        cr0 &= ~0xcu;
        asm volatile("movl %0, %%cr0" : : "r"(cr0));
    }
    // Without an FPU nothing is stored and 0xffff remains; a working one reports status 0 and
    // control 0x037f after FNINIT.
    uint16_t s = 0xffff, c = 0xffff;
    asm volatile("fninit\n\tfnstsw %0\n\tfnstcw %1" : "+m"(s), "+m"(c));
    *status = s;
    *control = c;
}

void rm_disable_interrupts(void) { asm volatile("cli"); }

void rm_load_descriptor_tables(uint16_t gdt_limit, uint32_t gdt_base) {
    // Packed, because the processor expects the base directly after the 16-bit limit.
    static struct __attribute__((packed)) {
        uint16_t limit;
        uint32_t base;
    } gdt, idt;
    gdt.limit = gdt_limit;
    gdt.base = gdt_base;
    // With an empty IDT no interrupt can be delivered, so interrupts must be masked before this
    // and no BIOS call may follow.
    idt.limit = 0;
    idt.base = 0;
    asm volatile("lidtl %0" : : "m"(idt));
    // The l suffix loads all 32 bits of the base; the 16-bit form would load only 24.
    asm volatile("lgdtl %0" : : "m"(gdt));
}

static uint8_t port_inb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
static void port_outb(uint8_t v, uint16_t port) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
static void port_outw(uint16_t v, uint16_t port) { asm volatile("outw %0, %1" : : "a"(v), "Nd"(port)); }

void rm_install_port_io(void) {
    rm_port_io.inb = port_inb;
    rm_port_io.outb = port_outb;
    rm_port_io.outw = port_outw;
}

// Compiler-generated copies and fills of the 16-bit program.
extern "C" void *memcpy(void *dest, const void *src, size_t count) { return rm_memcpy(dest, src, count); }
extern "C" void *memset(void *dest, int value, size_t count) { return rm_memset(dest, value, count); }

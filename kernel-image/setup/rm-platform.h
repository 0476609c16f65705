// What the real-mode setup program asks of the machine, in one place: BIOS
// interrupts, memory outside its own segment, I/O ports, the processor's
// registers and the final switch to protected mode. The real-mode build
// implements these with instructions (rm-platform-realmode.cpp, rm-entry.S);
// the host build (rm-platform-host.cpp) forwards them to a simulated BIOS
// that host tests install.
#pragma once

#include <stdint.h>

// The register block of a BIOS call: 44 bytes, in the order the call's
// thunk loads and stores them.
struct __attribute__((packed)) rm_regs {
    uint32_t edi, esi, ebp, spare, ebx, edx, ecx, eax;
    uint16_t gs, fs, es, ds;
    uint32_t eflags;
};
static_assert(sizeof(rm_regs) == 44);

constexpr uint32_t RM_EFLAGS_CARRY = 1u << 0;
constexpr uint32_t RM_EFLAGS_ZERO = 1u << 6;

extern "C" {
// Loads every register and EFLAGS from `in`, executes INT number, and stores
// every register and EFLAGS into `out` when it is not NULL.
void rm_bios_call(uint8_t number, const rm_regs *in, rm_regs *out);
// HLT in an endless loop.
[[noreturn]] void rm_halt_forever(void);
// Sets CR0.PE and far-jumps to the 32-bit segment loader, which jumps to
// code32_start with ESI = the linear address of the boot parameter page.
[[noreturn]] void rm_pm_jump(uint32_t code32_start, uint32_t boot_params_linear);
// Far-calls the loader's real-mode switch hook (segment:offset in `hook`).
void rm_call_realmode_swtch(uint32_t hook);
}

// The segment that holds the program, its data, heap and stack (CS = DS =
// ES = SS after the entry).
uint16_t rm_data_segment(void);
// The linear address of a byte of the program's own data.
uint32_t rm_linear(const void *p);
// The far pointer through which a BIOS call reaches a buffer of the program.
void rm_far_pointer(const void *p, uint16_t *segment, uint16_t *offset);
// The current stack pointer (an offset in the data segment).
uintptr_t rm_stack_pointer(void);
// The end of the zero-initialised data: where the heap starts.
uintptr_t rm_bss_end(void);
// Where offset 0 of the setup segment lies in the program's address space
// (the boot sector and the loader's setup header are read through it).
uintptr_t rm_segment_base(void);

// Memory outside the program's segment, by segment and offset.
uint8_t rm_far_read8(uint16_t segment, uint16_t offset);
uint16_t rm_far_read16(uint16_t segment, uint16_t offset);
uint32_t rm_far_read32(uint16_t segment, uint16_t offset);
void rm_far_write16(uint16_t segment, uint16_t offset, uint16_t value);
void rm_far_write32(uint16_t segment, uint16_t offset, uint32_t value);

// Processor state.
struct rm_cpuid_result {
    uint32_t eax, ebx, ecx, edx;
};
rm_cpuid_result rm_cpuid(uint32_t leaf, uint32_t subleaf);
uint64_t rm_read_msr(uint32_t msr);
void rm_write_msr(uint32_t msr, uint64_t value);
// Whether CPUID exists (EFLAGS.ID can be toggled): a 386 or early 486 has none.
bool rm_has_cpuid(void);
// Clears CR0.EM and CR0.TS, runs FNINIT and reports FNSTSW and FNSTCW (both
// preset to 0xffff).
void rm_fpu_probe(uint16_t *status, uint16_t *control);
// Masks interrupts.
void rm_disable_interrupts(void);
// Loads the GDT register (limit and linear base) and an empty IDT.
void rm_load_descriptor_tables(uint16_t gdt_limit, uint32_t gdt_base);

// The three port routines of the console, timer and controller accesses.
struct rm_port_io_table {
    uint8_t (*inb)(uint16_t port);
    void (*outb)(uint8_t value, uint16_t port);
    void (*outw)(uint16_t value, uint16_t port);
};
extern rm_port_io_table rm_port_io;
// The plain IN/OUT routines (or the host's simulated ports).
void rm_install_port_io(void);

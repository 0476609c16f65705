// The host seam of the real-mode setup program: the machine a host test
// provides in place of the BIOS, the memory below 1 MiB and the processor.
#pragma once

#include "rm-setup.h"

struct rm_host_machine {
    virtual void bios_call(uint8_t number, rm_regs *regs) = 0;
    [[noreturn]] virtual void halt() = 0;
    [[noreturn]] virtual void pm_jump(uint32_t code32_start, uint32_t boot_params_linear) = 0;
    virtual void realmode_swtch(uint32_t) {}
    virtual void disable_interrupts() {}
    virtual uint32_t linear(const void *p) = 0;
    virtual void far_pointer(const void *p, uint16_t *segment, uint16_t *offset) = 0;
    virtual uint32_t far_read(uint16_t segment, uint16_t offset, int bytes) = 0;
    virtual void far_write(uint16_t segment, uint16_t offset, uint32_t value, int bytes) = 0;
    virtual rm_cpuid_result cpuid(uint32_t leaf, uint32_t subleaf) = 0;
    virtual uint64_t read_msr(uint32_t) { return 0; }
    virtual void write_msr(uint32_t, uint64_t) {}
    virtual uint8_t inb(uint16_t) { return 0; }
    virtual void outb(uint8_t, uint16_t) {}
    virtual void outw(uint16_t, uint16_t) {}

    uint16_t data_segment = 0x1000;
    uintptr_t stack_pointer = 0, bss_end = 0, segment_base = 0;
    bool has_cpuid = true;
    uint16_t fpu_status = 0, fpu_control = 0x37f;
    uint16_t gdt_limit = 0;
    uint32_t gdt_base = 0;
};

// The machine in use; set by the test before any setup code runs.
extern rm_host_machine *rm_host;

// The host build's machine: every request goes to the simulated BIOS that a
// host test installs (tests/host/kernel-image/setup).
#include "rm-host.h"

// Forwards the setup program's requests to the machine object in rm_host, so the same code runs as
// an ordinary process. A test must point rm_host at a machine before the first request, because
// the forwarders dereference it without a check. Port accesses take one step more: they go through
// rm_port_io, which reaches the machine only after rm_install_port_io has run.
rm_host_machine *rm_host;

extern "C" void rm_bios_call(uint8_t number, const rm_regs *in, rm_regs *out) {
    // The machine edits this copy in place, so a register it leaves alone comes back with its
    // input value, and in and out may be the same block.
    rm_regs result = *in;
    rm_host->bios_call(number, &result);
    if (out) *out = result;
}

// Declared noreturn, so the machine's halt must leave some other way than by returning.
extern "C" void rm_halt_forever(void) { rm_host->halt(); }
extern "C" void rm_pm_jump(uint32_t code32_start, uint32_t boot_params_linear) {
    rm_host->pm_jump(code32_start, boot_params_linear);
}
extern "C" void rm_call_realmode_swtch(uint32_t hook) { rm_host->realmode_swtch(hook); }

uint16_t rm_data_segment(void) { return rm_host->data_segment; }
uint32_t rm_linear(const void *p) { return rm_host->linear(p); }
void rm_far_pointer(const void *p, uint16_t *segment, uint16_t *offset) { rm_host->far_pointer(p, segment, offset); }
uintptr_t rm_stack_pointer(void) { return rm_host->stack_pointer; }
uintptr_t rm_bss_end(void) { return rm_host->bss_end; }
uintptr_t rm_segment_base(void) { return rm_host->segment_base; }

uint8_t rm_far_read8(uint16_t segment, uint16_t offset) { return (uint8_t)rm_host->far_read(segment, offset, 1); }
uint16_t rm_far_read16(uint16_t segment, uint16_t offset) { return (uint16_t)rm_host->far_read(segment, offset, 2); }
uint32_t rm_far_read32(uint16_t segment, uint16_t offset) { return rm_host->far_read(segment, offset, 4); }
void rm_far_write16(uint16_t segment, uint16_t offset, uint16_t value) {
    rm_host->far_write(segment, offset, value, 2);
}
void rm_far_write32(uint16_t segment, uint16_t offset, uint32_t value) {
    rm_host->far_write(segment, offset, value, 4);
}

rm_cpuid_result rm_cpuid(uint32_t leaf, uint32_t subleaf) { return rm_host->cpuid(leaf, subleaf); }
uint64_t rm_read_msr(uint32_t msr) { return rm_host->read_msr(msr); }
void rm_write_msr(uint32_t msr, uint64_t value) { rm_host->write_msr(msr, value); }
bool rm_has_cpuid(void) { return rm_host->has_cpuid; }
void rm_fpu_probe(uint16_t *status, uint16_t *control) {
    *status = rm_host->fpu_status;
    *control = rm_host->fpu_control;
}
void rm_disable_interrupts(void) { rm_host->disable_interrupts(); }
void rm_load_descriptor_tables(uint16_t gdt_limit, uint32_t gdt_base) {
    rm_host->gdt_limit = gdt_limit;
    rm_host->gdt_base = gdt_base;
}

// The table holds plain function pointers with no object argument. These adapters look up rm_host
// on each access, so exchanging the machine needs no new install.
static uint8_t host_inb(uint16_t port) { return rm_host->inb(port); }
static void host_outb(uint8_t value, uint16_t port) { rm_host->outb(value, port); }
static void host_outw(uint16_t value, uint16_t port) { rm_host->outw(value, port); }

void rm_install_port_io(void) {
    rm_port_io.inb = host_inb;
    rm_port_io.outb = host_outb;
    rm_port_io.outw = host_outw;
}

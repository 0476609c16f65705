#include "cc-cpu-host.h"

#include "cpu-host.h"
#include "halt.h"

host_cc_platform host_cc;

uint64_t cc_read_msr(uint32_t index) { return host_cc.read_msr ? host_cc.read_msr(index) : 0; }

void cc_write_msr(uint32_t index, uint64_t value) {
    if (host_cc.write_msr) host_cc.write_msr(index, value);
}

void cc_vmgexit(void) {
    if (host_cc.vmgexit) host_cc.vmgexit();
}

int cc_pvalidate(uint64_t address, bool validate, bool *unchanged) {
    *unchanged = false;
    return host_cc.pvalidate ? host_cc.pvalidate(address, validate, unchanged) : 0;
}

int cc_rmpadjust(uint64_t address, uint64_t attributes) {
    return host_cc.rmpadjust ? host_cc.rmpadjust(address, attributes) : 0;
}

uint64_t cc_xgetbv(uint32_t index) { return host_cc.xgetbv ? host_cc.xgetbv(index) : 1; }

bool cc_irq_save_disable(void) {
    bool was = host_cc.interrupts_enabled;
    host_cc.interrupts_enabled = false;
    return was;
}

void cc_irq_restore(bool enabled) {
    if (enabled) host_cc.interrupts_enabled = true;
}

extern "C" void enter_svsm(svsm_call_block *block, uint8_t *pending) {
    if (host_cc.enter_svsm) host_cc.enter_svsm(block, pending);
}

static uint64_t host_tdcall(uint64_t leaf, tdx_call_args *args) {
    return host_cc.tdcall ? host_cc.tdcall(leaf, args) : ~0ull;
}

extern "C" uint64_t tdx_module_call(uint64_t leaf, const tdx_call_args *args) {
    tdx_call_args copy = *args;
    return host_tdcall(leaf, &copy);
}

extern "C" uint64_t tdx_vmcall_all_regs(uint64_t leaf, tdx_call_args *args) { return host_tdcall(leaf, args); }

extern "C" uint64_t tdx_module_call_out(uint64_t leaf, tdx_call_args *args) {
    tdx_call_args copy = *args;
    uint64_t status = host_tdcall(leaf, &copy);
    args->rcx = copy.rcx;
    args->rdx = copy.rdx;
    args->r8 = copy.r8;
    args->r9 = copy.r9;
    args->r10 = copy.r10;
    args->r11 = copy.r11;
    return status;
}

void cc_write_cr4(uint64_t value) { host_cpu.cr4 = value; }

void cc_halt_with_unmapped_stack(void) { halt_processor_forever(); }

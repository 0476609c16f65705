// The processor instructions of confidential guests: MSRs, VMGEXIT, PVALIDATE,
// RMPADJUST, XGETBV, the interrupt flag, the SVSM call and the three TDCALL
// wrappers. Bare-metal builds execute them (cc-cpu-baremetal.cpp and
// cc-calls.S); host builds hand them to the simulated platform that tests
// install (cc-cpu-host.h). CPUID, CR4 and RDRAND come from cpu.h.
#pragma once

#include <stdint.h>

constexpr uint32_t MSR_GHCB = 0xc0010130;
constexpr uint32_t MSR_SEV_STATUS = 0xc0010131;
constexpr uint32_t MSR_SVSM_CALLING_AREA = 0xc001f000;

uint64_t cc_read_msr(uint32_t index);
void cc_write_msr(uint32_t index, uint64_t value);
// Exit to the hypervisor with the GHCB MSR as the message.
void cc_vmgexit(void);
// PVALIDATE of one 4 KiB page: the instruction's return code, and in
// *unchanged the carry flag (the page already had the requested state).
int cc_pvalidate(uint64_t address, bool validate, bool *unchanged);
// RMPADJUST of one 4 KiB page; the instruction's return code.
int cc_rmpadjust(uint64_t address, uint64_t attributes);
uint64_t cc_xgetbv(uint32_t index);
void cc_write_cr4(uint64_t value);
// Moves the stack pointer to an unmapped page and halts for ever, so that any
// further event shuts the guest down.
[[noreturn]] void cc_halt_with_unmapped_stack(void);
// Clears the interrupt flag; returns whether it was set.
bool cc_irq_save_disable(void);
void cc_irq_restore(bool enabled);

// One SVSM call (register names of the SVSM calling convention).
struct svsm_call_block {
    uint64_t caa;  // calling-area address; its first byte is the call-pending flag
    uint64_t rax, rcx, rdx, r8, r9;
    uint64_t rax_out, rcx_out, rdx_out, r8_out, r9_out;
};
static_assert(__builtin_offsetof(svsm_call_block, rax_out) == 48);

// The register part of an SVSM call: loads rax, rcx, rdx, r8, r9, sets the
// call-pending byte to 1, VMGEXIT, exchanges the call-pending byte with
// *pending (so *pending receives what the SVSM left there) and stores the
// five outputs. Assembly on bare metal.
extern "C" void enter_svsm(svsm_call_block *block, uint8_t *pending);

// The argument block of a TDX module call, in this order (the assembly
// wrappers depend on it). The leaf travels separately, as the ABI's RAX.
struct tdx_call_args {
    uint64_t rcx, rdx, r8, r9, r10, r11, r12, r13, r14, r15, rbx, rdi, rsi;
};
static_assert(sizeof(tdx_call_args) == 104);
static_assert(__builtin_offsetof(tdx_call_args, r10) == 32);
static_assert(__builtin_offsetof(tdx_call_args, rbx) == 80);
static_assert(__builtin_offsetof(tdx_call_args, rsi) == 96);

// TDCALL with rcx to r11 from the block; the block is not written.
extern "C" uint64_t tdx_module_call(uint64_t leaf, const tdx_call_args *args);
// TDCALL with all thirteen fields; all are written back, and no value the
// host returned stays in a register when the wrapper returns.
extern "C" uint64_t tdx_vmcall_all_regs(uint64_t leaf, tdx_call_args *args);
// TDCALL with rcx to r11, written back.
extern "C" uint64_t tdx_module_call_out(uint64_t leaf, tdx_call_args *args);

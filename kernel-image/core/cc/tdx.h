// Intel TDX guest primitives: hypervisor calls through the TDX module, port
// I/O through the hypervisor, and page acceptance.
#pragma once

#include <stdint.h>

#include "cc-cpu.h"

constexpr uint64_t TDX_LEAF_VP_VMCALL = 0;
constexpr uint64_t TDX_LEAF_MEM_PAGE_ACCEPT = 6;
constexpr uint64_t TDX_VMCALL_EXPOSED_REGS = 0xffcc;  // RDX, RBX, RSI, RDI, R8-R15
constexpr uint64_t TDX_VMCALL_INSTRUCTION_IO = 30;

// "IntelTDX    " in CPUID leaf 0x21 subleaf 0 (EBX, EDX, ECX).
bool cpu_is_tdx_guest(void);

// A hypervisor call (leaf 0) with the exposed-register mask; the host's
// status (r10). A failure of the TDX module itself stops the machine.
uint64_t tdx_vmcall_checked(tdx_call_args *args);
[[noreturn]] void stop_on_tdvmcall_failure(void);

uint8_t tdx_port_in_byte(uint16_t port);
void tdx_port_out_byte(uint8_t value, uint16_t port);
void tdx_port_out_word(uint16_t value, uint16_t port);

// On a TDX guest, points the port-I/O table at the accessors above.
void detect_tdx_and_switch_port_io(void);

// Accepts [start, end) page by page in the largest sizes that work; true when
// the whole range was accepted (also when start >= end).
bool accept_range_with_tdx(uint64_t start, uint64_t end);

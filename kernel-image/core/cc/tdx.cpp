#include "tdx.h"

#include "console.h"
#include "cpu-features.h"
#include "cpu.h"
#include "halt.h"
#include "page-size.h"
#include "port-io.h"

static constexpr uint32_t TDX_SIGNATURE_EBX = 0x65746e49;  // "Inte"
static constexpr uint32_t TDX_SIGNATURE_EDX = 0x5844546c;  // "lTDX"
static constexpr uint32_t TDX_SIGNATURE_ECX = 0x20202020;  // "    "

bool cpu_is_tdx_guest(void) {
    cpuid_regs r;
    cpu_cpuid(0x21, 0, &r);
    return r.ebx == TDX_SIGNATURE_EBX && r.edx == TDX_SIGNATURE_EDX && r.ecx == TDX_SIGNATURE_ECX;
}

// Set once the failure is being reported. The report's own output goes
// through the port-I/O table, which on TDX is hypervisor calls again: those
// that fail while it is set give an error status instead of a second report.
static bool tdvmcall_failure_reported;

void stop_on_tdvmcall_failure(void) {
    if (tdvmcall_failure_reported) halt_processor_forever();
    tdvmcall_failure_reported = true;
    report_fatal_error("TDVMCALL failed. TDX module bug?");
}

uint64_t tdx_vmcall_checked(tdx_call_args *args) {
    args->rcx = TDX_VMCALL_EXPOSED_REGS;
    if (tdx_vmcall_all_regs(TDX_LEAF_VP_VMCALL, args) != 0) {
        if (tdvmcall_failure_reported) return ~0ull;
        stop_on_tdvmcall_failure();
    }
    return args->r10;
}

static uint64_t tdx_port_io(uint16_t port, uint8_t size, bool write, uint16_t value, uint64_t *read) {
    tdx_call_args args = {};
    args.r10 = 0;
    args.r11 = TDX_VMCALL_INSTRUCTION_IO;
    args.r12 = size;
    args.r13 = write;
    args.r14 = port;
    args.r15 = value;
    uint64_t status = tdx_vmcall_checked(&args);
    *read = args.r11;
    return status;
}

uint8_t tdx_port_in_byte(uint16_t port) {
    uint64_t value;
    return tdx_port_io(port, 1, false, 0, &value) ? 0xff : (uint8_t)value;
}

void tdx_port_out_byte(uint8_t value, uint16_t port) {
    uint64_t ignored;
    tdx_port_io(port, 1, true, value, &ignored);
}

void tdx_port_out_word(uint16_t value, uint16_t port) {
    uint64_t ignored;
    tdx_port_io(port, 2, true, value, &ignored);
}

void detect_tdx_and_switch_port_io(void) {
    // Unlike the unified image stub's detection, the maximum basic leaf is
    // not consulted: a leaf beyond it cannot spell the signature.
    uint32_t eax, ebx, ecx, edx;
    read_cpuid_leaf(0x21, 0, &eax, &ebx, &ecx, &edx);
    if (ebx != TDX_SIGNATURE_EBX || edx != TDX_SIGNATURE_EDX || ecx != TDX_SIGNATURE_ECX) return;
    port_io.read_byte = tdx_port_in_byte;
    port_io.write_byte = tdx_port_out_byte;
    port_io.write_word = tdx_port_out_word;
}

static bool accept_one(uint64_t address, uint64_t level) {
    tdx_call_args args = {};
    args.rcx = address | level;
    return tdx_module_call(TDX_LEAF_MEM_PAGE_ACCEPT, &args) == 0;
}

bool accept_range_with_tdx(uint64_t start, uint64_t end) {
    static constexpr uint64_t sizes[3] = {PAGE_4K, PAGE_2M, PAGE_1G};
    while (start < end) {
        uint64_t len = end - start;
        int level;
        if (!(start & (PAGE_1G - 1)) && len >= PAGE_1G)
            level = 2;
        else if (!(start & (PAGE_2M - 1)) && len >= PAGE_2M)
            level = 1;
        else if (!(start & (PAGE_4K - 1)) && len >= PAGE_4K)
            level = 0;
        else
            return false;
        // A size the module refuses here is retried in the next smaller one.
        while (level >= 0 && !accept_one(start, (uint64_t)level)) level--;
        if (level < 0) return false;
        start += sizes[level];
    }
    return true;
}

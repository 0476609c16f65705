// The #VC handler that serves the decompressor's own instructions through
// the boot GHCB page once the decompressor runs on its identity tables: port
// input and output, CPUID, RDTSC and RDTSCP (handle_vc_with_ghcb, sev.h).
#pragma once

#include <stdint.h>

#include "../exception-frame.h"
#include "insn-decode.h"
#include "sev.h"

// GHCB fields (offsets in the 4 KiB page); the valid bit of the u64 at
// offset o is bit o / 8 of the bitmap at GHCB_VALID_BITMAP.
enum : uint32_t {
    GHCB_RAX = 0x1f8,
    GHCB_RCX = 0x308,
    GHCB_RDX = 0x310,
    GHCB_RBX = 0x318,
    GHCB_EXIT_CODE = 0x390,
    GHCB_EXIT_INFO_1 = 0x398,
    GHCB_EXIT_INFO_2 = 0x3a0,
    GHCB_SCRATCH = 0x3a8,
    GHCB_XCR0 = 0x3e8,
    GHCB_VALID_BITMAP = 0x3f0,
    GHCB_SHARED_BUFFER = 0x800,
    GHCB_SHARED_BUFFER_SIZE = 0x7f0,
    GHCB_PROTOCOL_VERSION = 0xffa,
    GHCB_USAGE = 0xffc,
};

enum : uint64_t {
    VC_EXIT_RDTSC = 0x6e,
    VC_EXIT_CPUID = 0x72,
    VC_EXIT_IOIO = 0x7b,
    VC_EXIT_RDTSCP = 0x87,
};

// Results of a GHCB call.
enum : int {
    GHCB_RESULT_OK = 0,
    GHCB_RESULT_HYPERVISOR_ERROR = 2,
    GHCB_RESULT_UNDECODABLE = 3,
    GHCB_RESULT_EXCEPTION = 4,
};

struct vc_context {
    exception_frame *regs;
    decoded_instruction insn;
    uint64_t fault_vector;
    uint64_t fault_error_code;
};

// u64 fields of a GHCB page with their valid bits.
void ghcb_set_field(uint8_t *ghcb, uint32_t offset, uint64_t value);
uint64_t ghcb_field(const uint8_t *ghcb, uint32_t offset);
bool ghcb_field_valid(const uint8_t *ghcb, uint32_t offset);

int fetch_and_decode_faulting_instruction(vc_context *context);
int call_hypervisor_with_ghcb(uint8_t *ghcb, vc_context *context, uint64_t exit_code, uint64_t info1, uint64_t info2);
int classify_ghcb_result(const uint8_t *ghcb, vc_context *context);

// The real-CPUID source of lookup_snp_cpuid inside the #VC handler.
struct ghcb_cpuid_context {
    uint8_t *ghcb;
    vc_context *context;
};
int cpuid_via_ghcb(void *ghcb_context, cpuid_leaf *leaf);

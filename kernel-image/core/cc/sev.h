// AMD SEV, SEV-ES and SEV-SNP guest support: the confidential-computing state,
// the GHCB MSR protocol, the confidential-computing blob and the SNP CPUID
// table, the SVSM, page validation, the boot GHCB page and the early #VC
// handler. What the firmware entry stub, the startup head, the identity
// tables, the early exception handling and memory acceptance call.
// sev.cpp sets the guest up (state, detection, blob, GHCB page),
// sev-ghcb-msr.cpp speaks the MSR protocol, sev-cpuid.cpp answers CPUID and
// sev-page-state.cpp validates pages and changes their state.
#pragma once

#include <stdint.h>

#include "cc-cpu.h"

#include "../boot-params.h"
#include "../exception-frame.h"

constexpr uint64_t SEV_STATUS_SEV = 1, SEV_STATUS_ES = 2, SEV_STATUS_SNP = 4;
constexpr uint64_t SEV_STATUS_SECURE_TSC = 1ull << 11;
// Every SEV status bit but 0, 1, 2, 7, 8, 9, 11, 14, 17 and 23.
constexpr uint64_t SNP_UNSUPPORTED_FEATURES = 0xffffffffff7db478ull;

// Termination reasons (set, reason).
enum : uint32_t {
    TERM_SET_GENERAL = 0,
    TERM_GENERAL_UNHANDLED_VC = 0,
    TERM_GENERAL_GHCB_VERSION = 1,
    TERM_GENERAL_SNP_UNUSABLE = 2,
    TERM_SET_SNP = 1,
    TERM_SNP_GHCB_REGISTRATION = 0,
    TERM_SNP_PAGE_STATE_CHANGE = 1,
    TERM_SNP_VALIDATION = 2,
    TERM_SNP_SVSM_NEEDS_VMPLS = 3,
    TERM_SNP_CPUID_PAGE = 4,
    TERM_SNP_CPUID_FAILED = 5,
    TERM_SNP_SECRETS_PAGE = 6,
    TERM_SNP_NO_SVSM = 7,
    TERM_SNP_VMPL_ZERO = 8,
    TERM_SNP_CALLING_AREA = 9,
    // No RDRAND, or one that keeps failing: the encryption-bit check has no
    // value to compare (also spelled out in sev-head.S).
    TERM_SNP_NO_RDRAND = 10,
};

// The confidential-computing blob (40 bytes).
struct __attribute__((packed)) cc_blob {
    uint32_t magic;  // "AMDE"
    uint16_t version, reserved0;
    uint64_t secrets_address;
    uint32_t secrets_length;
    uint32_t reserved1;
    uint64_t cpuid_address;
    uint32_t cpuid_length;
    uint32_t reserved2;
};
static_assert(sizeof(cc_blob) == 40);
constexpr uint32_t CC_BLOB_MAGIC = 0x45444d41;

struct snp_cpuid_entry {
    uint32_t leaf, subleaf;
    uint64_t xcr0_in, xss_in;
    uint32_t eax, ebx, ecx, edx;
    uint64_t reserved;
};
static_assert(sizeof(snp_cpuid_entry) == 48);
constexpr uint32_t SNP_CPUID_MAX_ENTRIES = 64;

// The SNP CPUID page as far as it is used (0xc10 bytes).
struct snp_cpuid_table {
    uint32_t count;
    uint32_t reserved0;
    uint64_t reserved1;
    snp_cpuid_entry entries[SNP_CPUID_MAX_ENTRIES];
};
static_assert(sizeof(snp_cpuid_table) == 0xc10);

// A CPUID request and its answer.
struct cpuid_leaf {
    uint32_t fn, subfn;
    uint32_t eax, ebx, ecx, edx;
};

// The real-CPUID source of lookup_snp_cpuid: the MSR protocol or the GHCB,
// never the CPUID instruction (it would raise #VC). 0 or a negative error.
typedef int (*real_cpuid_source)(void *context, cpuid_leaf *leaf);

// Confidential-computing state. The head writes the first group before the
// image copy, so it lives in initialised data and travels with the image.
extern uint64_t sev_status;       // SEV status MSR (bit 0 SEV, 1 SEV-ES, 2 SEV-SNP)
extern uint64_t encryption_mask;  // 1 << the encryption-bit position; 0 without SEV
extern uint64_t canary;           // scratch of the encryption-bit checks
extern uint8_t validate_touch;    // touch each page after validating it
extern uint64_t svsm_calling_area;
extern uint16_t ghcb_protocol_version;  // 0 until negotiated
extern uint8_t svsm_vmpl;               // 0: no SVSM; 0xff: found by CPUID without a VMPL
extern void *ghcb_in_use;               // the boot GHCB page while it is in use
extern uint32_t cpuid_ext_max, cpuid_hyp_max, cpuid_std_max;
extern snp_cpuid_table cpuid_page_copy;
// Uninitialised data, cleared by the relocated continuation.
extern uint8_t snp_detected;
extern uint8_t early_ghcb_page[4096];

// The SEV status MSR, 0 when CPUID shows no SEV.
uint64_t read_sev_status(void);
// The SEV-SNP features of `status` that this kernel does not support (0: none).
uint64_t unsupported_snp_features(uint64_t status);
// Fills the SEV state (the 64-bit head before the paging switch; the
// firmware entry stub after the exit) and the cc_blob_address of `params`
// (may be null: then no blob, no CPUID table, no boot-parameter write).
extern "C" void detect_and_enable_sev(boot_params *params);
bool detect_snp_guest(void);

// Under SEV-SNP maps the confidential-computing blob and its CPUID page and
// checks the encryption bit across the switch to `top_level_table`; returns
// the table to load.
uint64_t map_cc_blob_and_verify(uint64_t top_level_table);
uint64_t verify_encryption_bit(uint64_t top_level_table);
// Returns only when no unsupported SEV-SNP feature is active.
void stop_on_unsupported_snp_features(void);

[[noreturn]] void request_guest_termination(uint32_t set, uint32_t reason);

// The CPUID protocol of the GHCB MSR: 0, -22 (a subleaf the protocol cannot
// ask for) or -5 (the hypervisor did not answer).
int cpuid_via_msr_protocol(cpuid_leaf *leaf);
int cpuid_via_msr_or_terminate(void *context, cpuid_leaf *leaf);
// The answer from the SNP CPUID table: 0, -95 (no table) or -22.
int lookup_snp_cpuid(real_cpuid_source source, void *context, cpuid_leaf *leaf);
// The answer the early #VC handler gives for a CPUID: the SNP CPUID table
// (real values through the MSR protocol), else the MSR protocol alone. For
// code that must not raise a #VC; 0 or the error of either.
int cpuid_without_ghcb(cpuid_leaf *leaf);
const snp_cpuid_table *cpuid_table_address(void);

// Page validation and page state (identity-mapped addresses).
void validate_guest_page(uint64_t address, uint64_t physical, bool validate, uint64_t calling_area,
                         uint64_t calling_area_physical);
// 0, -11 (the SVSM asks to try again) or -22.
int call_svsm_via_msr(svsm_call_block *block);
int classify_svsm_result(uint64_t rax_out);
void make_page_private(uint64_t page);
void make_page_shared(uint64_t page);
void make_range_private(uint64_t start, uint64_t end);

// The boot GHCB page.
bool setup_boot_ghcb(void);
void release_boot_ghcb(void);
bool is_boot_ghcb_page(uint64_t address);
bool negotiate_ghcb_version(void);
void register_ghcb_address(uint64_t address);
uint64_t read_hypervisor_feature_bits(void);
bool require_rdrand(void);

extern "C" {
// #VC handlers behind vc_entry_stub_early and vc_entry_stub_main.
void handle_vc_early(exception_frame *frame, uint64_t error_code);
void handle_vc_with_ghcb(exception_frame *frame, uint64_t exit_code);
}

// AMD SEV guest support: what the firmware entry stub, the startup head, the
// identity tables and the early exception handling call.
#pragma once

#include <stdint.h>

#include "kernel-image/core/boot-params.h"
#include "kernel-image/core/exception-frame.h"

// The SEV status MSR as detect_and_enable_sev read it (bit 1: SEV-ES); 0
// without SEV. Initialised data: the head writes it before its copy.
extern uint64_t sev_status;
// 1 << the memory-encryption bit position; 0 without SEV. Initialised data.
extern uint64_t encryption_mask;

// The SEV status MSR, 0 when SEV is not active.
uint64_t read_sev_status(void);
// The SEV-SNP features of `status` that this kernel does not support (0: none).
uint64_t unsupported_snp_features(uint64_t status);
// Fills the SEV state (the 64-bit head before the paging switch; the
// firmware entry stub after the exit) and the cc_blob_address of `params`.
extern "C" void detect_and_enable_sev(boot_params *params);

// Under SEV-SNP maps the confidential-computing blob and its CPUID page and
// checks the encryption bit across the switch to `top_level_table`; returns
// the table to load.
uint64_t map_cc_blob_and_verify(uint64_t top_level_table);
// Returns only when no unsupported SEV-SNP feature is active.
void stop_on_unsupported_snp_features(void);
// Page-state changes around an attribute change of one 4 KiB page; no effect
// unless SEV-SNP is active.
void make_page_private(uint64_t page);
void make_page_shared(uint64_t page);
// True when `address` lies in the boot GHCB page.
bool is_boot_ghcb_page(uint64_t address);
// Re-encrypts and unmaps the boot GHCB page when one is in use.
void release_boot_ghcb(void);

extern "C" {
// #VC handlers behind vc_entry_stub_early and vc_entry_stub_main.
void handle_vc_early(exception_frame *frame, uint64_t error_code);
void handle_vc_with_ghcb(exception_frame *frame, uint64_t exit_code);
}

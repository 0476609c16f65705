#include "kernel-image/core/sev.h"

#include "kernel-image/core/console.h"

// PLACEHOLDER (does nothing yet): what an ordinary guest without SEV sees.
__attribute__((section(".data.sev_state"))) uint64_t sev_status = 0;
__attribute__((section(".data.sev_state"))) uint64_t encryption_mask = 0;

// PLACEHOLDER (does nothing yet): SEV is reported as not active.
uint64_t read_sev_status(void) { return 0; }

// PLACEHOLDER (does nothing yet): no feature is refused.
uint64_t unsupported_snp_features(uint64_t status) { return 0; }

// PLACEHOLDER (does nothing yet): nothing is set up; cc_blob_address stays as it is.
void detect_and_enable_sev(boot_params *params) {}

// PLACEHOLDER (does nothing yet): without SEV-SNP there is nothing to map or check.
uint64_t map_cc_blob_and_verify(uint64_t top_level_table) { return top_level_table; }

// PLACEHOLDER (does nothing yet): without SEV-SNP no feature is active.
void stop_on_unsupported_snp_features(void) {}

// PLACEHOLDER (does nothing yet): no page-state change without SEV-SNP.
void make_page_private(uint64_t page) {}
void make_page_shared(uint64_t page) {}

// PLACEHOLDER (does nothing yet): there is no boot GHCB page.
bool is_boot_ghcb_page(uint64_t address) { return false; }
void release_boot_ghcb(void) {}

// PLACEHOLDER (does nothing yet): a #VC exception cannot happen without
// SEV-ES; should one arrive, stop with a word rather than return into it.
void handle_vc_early(exception_frame *frame, uint64_t error_code) { report_fatal_error("Unexpected #VC exception"); }
void handle_vc_with_ghcb(exception_frame *frame, uint64_t exit_code) { report_fatal_error("Unexpected #VC exception"); }

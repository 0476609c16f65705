#include "kernel-image/core/sev.h"

// PLACEHOLDER (does nothing yet): SEV is reported as not active.
uint64_t read_sev_status(void) { return 0; }

// PLACEHOLDER (does nothing yet): no feature is refused.
uint64_t unsupported_snp_features(uint64_t status) { return 0; }

// PLACEHOLDER (does nothing yet): nothing is set up; cc_blob_address stays as it is.
void detect_and_enable_sev(boot_params *params) {}

// AMD SEV guest support used by the firmware entry stub.
#pragma once

#include <stdint.h>

#include "kernel-image/core/boot-params.h"

// The SEV status MSR, 0 when SEV is not active.
uint64_t read_sev_status(void);
// The SEV-SNP features of `status` that this kernel does not support (0: none).
uint64_t unsupported_snp_features(uint64_t status);
// After the exit: SEV set-up and the confidential-computing blob address.
void detect_and_enable_sev(boot_params *params);

// The identity-table set-up of the relocated continuation. It sits above
// both the identity map and the SEV support, so that neither calls the
// other: the identity map needs only the encryption mask and the page-state
// changes, and the SEV set-up maps through the identity map.
#pragma once

#include "boot-params.h"

// Builds the identity map (build_identity_tables), under SEV-SNP maps the
// confidential-computing blob and its CPUID page into it and checks the
// encryption bit across the switch, loads it, and last stops a guest that
// runs with SEV-SNP features this kernel does not support.
extern "C" void prepare_identity_tables(boot_params *params);

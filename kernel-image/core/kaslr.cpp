#include "kaslr.h"

bool opt_efi_nosoftreserve;

// PLACEHOLDER (does nothing yet): no entropy is gathered; the result is 0,
// which leaves the caller's seed unchanged.
uint64_t derive_random_value(void) { return 0; }

bool honour_soft_reserved(void) { return !opt_efi_nosoftreserve; }

// PLACEHOLDER (does nothing yet): both addresses stay as passed in.
void pick_kernel_addresses(uint64_t input, uint64_t *output, uint64_t needed, uint64_t *virt) {}

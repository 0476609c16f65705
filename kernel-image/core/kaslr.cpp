#include "kaslr.h"

bool opt_efi_nosoftreserve;

bool honour_soft_reserved(void) { return !opt_efi_nosoftreserve; }

// PLACEHOLDER (does nothing yet): both addresses stay as passed in.
void pick_kernel_addresses(uint64_t input, uint64_t *output, uint64_t needed, uint64_t *virt) {}

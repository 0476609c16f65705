#include "kernel-image/core/kaslr.h"

// Set by the firmware entry stub's option scan; stays false on the
// boot-protocol path.
extern bool opt_efi_nosoftreserve;

// PLACEHOLDER (does nothing yet): no entropy is gathered; the result is 0,
// which leaves the caller's seed unchanged.
uint64_t derive_random_value(void) { return 0; }

bool honour_soft_reserved(void) { return !opt_efi_nosoftreserve; }

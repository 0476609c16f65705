// Kernel address randomisation: the pieces that the firmware entry stub uses.
#pragma once

#include <stdint.h>

// Entropy for address choices.
uint64_t derive_random_value(void);
// False when soft-reserved (specific-purpose) memory may be used like RAM:
// the firmware entry stub's efi= option listed nosoftreserve.
bool honour_soft_reserved(void);

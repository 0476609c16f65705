// Firmware randomness: the RNG routine and the random-seed table merge.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// GetRNG of the firmware's RNG protocol with its default algorithm; the
// buffer is untouched when there is no protocol.
EFI_STATUS rng_fill(uint64_t size, void *buffer);
// Installs a new random-seed table from fresh firmware bytes and the old table.
EFI_STATUS merge_random_seed(void);

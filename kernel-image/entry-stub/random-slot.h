// Random aligned placement of the kernel in conventional memory.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// Allocates `size` bytes (rounded up to pages) of `memory_type` at an
// `alignment`-aligned address in [minimum, maximum], chosen by `random` among
// every such slot of the conventional memory of the map (only more-reliable
// memory when the map has any). random = 0 takes the lowest slot of the first
// region that has one. EFI_OUT_OF_RESOURCES when there is no slot.
EFI_STATUS place_at_random_slot(uint64_t size, uint64_t alignment, uint64_t *address, uint32_t random,
                                EFI_MEMORY_TYPE memory_type, uint64_t minimum, uint64_t maximum);

// Physical memory for the fuzz targets of the kernel image core's table
// walkers (ACPI, the SNP CPUID page, memory maps, the setup_data chain): the
// target places what an input describes at physical addresses of its choice,
// each piece in a heap block of exactly its size, so that AddressSanitizer
// sees a read that runs past a table. The core reads physical memory through
// physical_bytes(); linking this model replaces the host build's (which maps
// only the first MiB).
//
// Memory where nothing was placed reads as zeros (a table pointing anywhere
// is a fair input, and zero lengths end every walk there); host objects that
// the code under test reaches by address, as the boot parameter page, are
// lent to the model and read in place.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace fuzz {

// Forgets every placed piece.
void physical_reset();
// Copies `size` bytes (the rest of `size`, when `bytes` holds fewer, reads
// as zero) to `address`; false, placing nothing, when the piece is empty,
// would wrap past 2^64 or overlaps one already placed.
bool physical_place(uint64_t address, const void *bytes, size_t available, size_t size);
// Makes [host, host + size) readable at its own address, in place.
bool physical_lend(const void *host, size_t size);
// Makes `bytes` readable at `address`, in place (a target's own memory).
bool physical_map(uint64_t address, void *bytes, size_t size);
// The placed copy, for a target that changes it or checks what was written.
uint8_t *physical_piece(uint64_t address);
// True when [address, address + size) lies inside one placed piece.
bool physical_covered(uint64_t address, uint64_t size);

}  // namespace fuzz

// Making the placed kernel's code executable.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// Leaves [start, start + length), widened to whole pages, read-only and
// executable through the memory attribute protocol, or write-back without
// protection bits through the DXE services; does nothing with neither.
EFI_STATUS unprotect_code_range(uint64_t start, uint64_t length);

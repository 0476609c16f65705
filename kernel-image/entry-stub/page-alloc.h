// Page allocation under an address limit for the entry stub.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// Loader-data pages for `size` bytes at the highest free address whose last
// byte lies at or below min(maximum, the firmware's address limit), that limit
// lowered to the last byte of a whole page. *address is written on success only.
EFI_STATUS alloc_pages_under(uint64_t size, uint64_t *address, uint64_t maximum);
// FreePages for `size` bytes rounded up to whole pages; nothing for size 0.
void release_pages(uint64_t size, uint64_t address);

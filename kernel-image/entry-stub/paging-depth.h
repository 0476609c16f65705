// Switching between 4-level and 5-level paging before the jump into the kernel.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// Two loader-data pages below 4 GiB, 0 until efi_setup_5level_paging prepared
// them: the paging trampoline, then the top-level table handed to it.
extern uint64_t trampoline_page;

// Prepares the low-memory paging trampoline when the processor has 5-level
// paging (never on 32-bit firmware). Fails only when the pages cannot be had.
EFI_STATUS efi_setup_5level_paging(void);
// After the exit: changes the paging depth when it differs from the wanted one
// (5-level unless "no5lvl"), through the trampoline and trampoline_gdt.
void toggle_paging_depth(void);

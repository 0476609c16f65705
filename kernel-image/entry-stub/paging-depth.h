// Switching between 4-level and 5-level paging before the jump into the kernel.
#pragma once

#include "efi/efi.h"

// Prepares the low-memory paging trampoline when the processor has 5-level paging.
EFI_STATUS efi_setup_5level_paging(void);
// After the exit: changes the paging depth when it differs from the wanted one.
void toggle_paging_depth(void);

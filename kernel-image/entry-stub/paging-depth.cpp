#include "paging-depth.h"

// PLACEHOLDER (does nothing yet): no trampoline is prepared.
EFI_STATUS efi_setup_5level_paging(void) { return EFI_SUCCESS; }

// PLACEHOLDER (does nothing yet): the kernel is entered in the firmware's paging depth.
void toggle_paging_depth(void) {}

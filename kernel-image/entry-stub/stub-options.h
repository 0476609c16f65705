// Command line and stub options: the load options turned into the kernel
// command line, and the option flags that the entry stub acts on.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

extern bool opt_nokaslr;
extern bool opt_noinitrd;
extern bool opt_no5lvl;
extern int32_t opt_mem_encrypt;  // 0 not given, 1 on, -1 off
extern bool opt_efi_nochunk;
extern bool opt_efi_nosoftreserve;
extern bool opt_efi_disable_early_pci_dma;

// Address of the 8-bit command line built from the loaded image's options,
// or 0 when its buffer cannot be allocated.
uint64_t build_cmdline_from_load_options(void *loaded_image);
// Sets the option flags from the command line (NULL: none).
EFI_STATUS scan_stub_options(const char *command_line);

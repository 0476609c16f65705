// Command line and stub options: the load options turned into the kernel
// command line, and the option flags that the entry stub acts on.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// Option flags, all clear at image start. The first four keys only ever set
// theirs; every "efi" word assigns nochunk and nosoftreserve afresh.
extern bool opt_nokaslr;
extern bool opt_noinitrd;
extern bool opt_no5lvl;
extern int32_t opt_mem_encrypt;  // 0 not given, 1 on, -1 off
extern bool opt_efi_nochunk;
extern bool opt_efi_nosoftreserve;  // defined beside honour_soft_reserved, its reader (core/kaslr.h)
extern bool opt_efi_disable_early_pci_dma;

// Each firmware-bug warning of the load-option unwrap prints once per boot.
extern bool descriptor_warned;
extern bool optionaldata_warned;

// The longest command line handed to the kernel, without its NUL.
constexpr uint32_t COMMAND_LINE_MAX = 2047;

// Measures the loaded image's raw LoadOptions (PCR 9), unwraps an
// EFI_LOAD_OPTION descriptor and converts the UTF-16 text to a NUL-terminated
// UTF-8 line in loader-data pool, cut quote-aware at COMMAND_LINE_MAX bytes.
// Returns its address, or 0 when the buffer cannot be allocated.
uint64_t build_cmdline_from_load_options(void *loaded_image);

// When *options/*size hold a whole EFI_LOAD_OPTION (as some firmware passes
// instead of the command line), replaces them by its OptionalData (NULL when
// there is none); otherwise leaves both alone.
void unwrap_load_option_descriptor(const void **options, uint32_t *size);
// UTF-16 unit `index` of load options, read byte by byte: after an unwrap
// the OptionalData may start at an odd address.
uint16_t load_option_unit(const void *options, uint32_t index);

// Sets the option flags from the command line (NULL: none). EFI_SUCCESS, or
// the status of the failed allocation of the working copy.
EFI_STATUS scan_stub_options(const char *command_line);

// The first strlen(prefix) bytes of text equal prefix.
bool text_starts_with(const char *text, const char *prefix);

// The entry stub's main flow: from the firmware's entry to the jump into the
// decompressed kernel.
#pragma once

#include "core/boot-params.h"
#include "efi/efi.h"

// Runs every step in order; leaves through the firmware's Exit on failure and
// jumps into the kernel on success. `params` is NULL on the PE entry (a page
// is built) and the loader's page on the handover entries (used unchanged).
// C linkage: the handover entry calls it from assembly.
extern "C" [[noreturn]] void efi_stub_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *firmware_table, boot_params *params);
// Exit(image, status, 0, NULL); halts forever should Exit return.
[[noreturn]] void return_to_firmware(EFI_HANDLE image, EFI_STATUS status);
// Error callback of the decompression: logs the text as a warning.
void warn_decompress_failure(const char *text);

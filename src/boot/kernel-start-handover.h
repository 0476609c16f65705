// Start of a kernel image through the boot protocol's 64-bit handover entry,
// for kernel images without a usable PE entry. The stub builds the boot
// parameter page itself.
#pragma once

#include "boot/iovec.h"
#include "bootproto/boot-params.h"
#include "efi/efi.h"

// Highest address of a command line for a kernel that cannot take one above 4 GiB.
#define CMDLINE_PTR_MAX 0xA0000u
#define TYPE_OF_LOADER_UNDEFINED 0xFFu

// The 64-bit handover entry, called in the platform's standard convention.
typedef void(EFI_SYSV_ABI *handover_entry_t)(EFI_HANDLE parent, EFI_SYSTEM_TABLE *system_table, boot_params *params);

// How the stub jumps to the entry at `entry`. Host tests replace it to look at
// the boot parameter page instead of jumping.
typedef void (*handover_call_t)(uintptr_t entry, EFI_HANDLE parent, EFI_SYSTEM_TABLE *system_table,
                                boot_params *params);
extern handover_call_t handover_call;

// Checks the setup header, places kernel, initrd and command line where the
// kernel can reach them, builds the boot parameter page and calls the entry.
// Returns only on failure (EFI_LOAD_ERROR when the entry came back).
EFI_STATUS orvix_exec_efi_handover(EFI_HANDLE parent, const CHAR16 *cmdline, const iovec *kernel, const iovec *initrd,
                                   size_t kernel_size_in_memory);

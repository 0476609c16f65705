// Leaving boot services: the exit with one retry, the callback that records
// the final map in efi_info, PCI bus-master quiescing, and the exit step of
// efi_stub_entry with its e820 conversion.
#pragma once

#include <stdint.h>

#include "core/boot-params.h"
#include "efi/efi.h"
#include "memory-map.h"

struct exit_boot_context {
    boot_params *params;
    efi_info_block *efi_info;
};

typedef EFI_STATUS (*exit_boot_callback)(boot_memmap_table *map, const exit_boot_context *context);

// Publishes the map, runs the callback and calls ExitBootServices; when the map
// changed in between (EFI_INVALID_PARAMETER), reads it once more into the same
// buffer and tries once more. EFI_SUCCESS: boot services have ended.
EFI_STATUS exit_boot_services_retry(EFI_HANDLE image, const exit_boot_context *context, exit_boot_callback callback);
// Fills efi_info from the map; always EFI_SUCCESS.
EFI_STATUS record_boot_memmap(boot_memmap_table *map, const exit_boot_context *context);
// Stops bus mastering of PCI-to-PCI bridges (and disconnects the drivers of
// devices off bus 0 that are not VGA controllers).
void quiesce_pci_bridges(void);
// The exit step: on EFI_SUCCESS boot services are gone and boot_params holds
// efi_info, alt_mem_k and the e820 table (with its extension when needed).
// Once ExitBootServices has been called, a failure frees nothing. A failure of
// the e820 conversion, after the exit, is reported on the early serial
// console (when the command line names one) and halts the processor.
EFI_STATUS exit_boot(boot_params *params, EFI_HANDLE image);

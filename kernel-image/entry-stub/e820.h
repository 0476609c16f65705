// Conversion of the final UEFI memory map into the boot protocol's e820 table.
#pragma once

#include <stdint.h>

#include "core/boot-params.h"
#include "efi/efi.h"

// e820 type of a descriptor; 0 for EFI types above 15, which produce no entry.
uint32_t e820_type_of(const EFI_MEMORY_DESCRIPTOR *descriptor);

// Bytes of the extension node to allocate before the exit for a map of
// `descriptors` descriptors (0: none needed).
uint64_t e820_extension_size(uint64_t descriptors);

// Writes the e820 table of `params` (and entries beyond the 128th into the
// extension node, which is then appended to the setup_data chain) from
// `count` descriptors `descriptor_size` apart. Type 15 ranges are recorded as
// unaccepted memory. EFI_BUFFER_TOO_SMALL when a 129th entry is needed and the
// extension is missing or too small for the rest of the map.
EFI_STATUS convert_memory_map_to_e820(boot_params *params, const uint8_t *descriptors, uint64_t count,
                                      uint64_t descriptor_size, setup_data *extension, uint64_t extension_size);

// Appends `node` (next already 0) at the end of the setup_data chain of
// `params`: after its last sound node, in place of any faulty rest.
void append_setup_data(boot_params *params, setup_data *node);

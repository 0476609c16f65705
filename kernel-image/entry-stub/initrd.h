// Initrd loading and measurement.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// The initrd location table: its physical place for the kernel.
struct initrd_location_table {
    uint64_t base;
    uint64_t size;
};

// Loads the initrd (LoadFile2 on the initrd media device path, else the
// "initrd=" files of the load options), measures it and publishes its
// location. EFI_SUCCESS also without an initrd (then no table).
EFI_STATUS obtain_initrd(void *loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                         initrd_location_table **table);

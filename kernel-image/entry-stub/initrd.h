// Initrd loading and measurement: the initrd from the loader's LoadFile2, or
// from the files that "initrd=" words of the load options name, in the stub's
// own pages, measured into PCR 9 and published as a configuration table.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// The initrd location table (GUID INITRD_MEDIA_GUID): its physical place
// for the kernel.
struct initrd_location_table {
    uint64_t base;
    uint64_t size;
};

// The device-path-from-text protocol once found; NULL at image start.
extern void *device_path_from_text;

// Loads the initrd (LoadFile2 on the initrd media device path, else the
// "initrd=" files of the load options when there is a loaded image), measures
// it and publishes its location; *table (when given) receives the table.
// EFI_SUCCESS also without an initrd (then no table).
EFI_STATUS obtain_initrd(void *loaded_image, uint64_t soft_limit, uint64_t hard_limit, initrd_location_table **table);

// Reads every file that `option` (UTF-16 without NUL, option_bytes long)
// names in the loaded image's options and concatenates them into pages under
// soft_limit when they fit there, else under hard_limit. EFI_NOT_READY when
// no file or only empty ones were named; EFI_UNSUPPORTED when a name's volume
// has no file system.
EFI_STATUS gather_option_files(void *loaded_image, const char16_t *option, uint32_t option_bytes, uint64_t soft_limit,
                               uint64_t hard_limit, uint64_t *base, uint64_t *size);

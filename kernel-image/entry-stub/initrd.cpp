#include "kernel-image/entry-stub/initrd.h"

// PLACEHOLDER (does nothing yet): no initrd is loaded and no table is made.
EFI_STATUS obtain_initrd(void *loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                         initrd_location_table **table) {
    return EFI_SUCCESS;
}

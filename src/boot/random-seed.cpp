#include "boot/random-seed.h"

#include "boot/log.h"

void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
    stub_assert(loaded_image);
    // Does nothing yet: the seed refresh is not built.
}

// Refresh of the persistent random seed on the EFI System Partition and the
// seed table for the kernel.
#pragma once

#include "efi/protocol/loaded-image.h"

void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

// Refresh of the persistent random seed on the EFI System Partition and the
// seed table for the kernel.
#pragma once

#include "efi/protocol/file.h"
#include "efi/protocol/loaded-image.h"

// Sizes "\loader\random-seed" may have; anything else is left alone.
#define RANDOM_SEED_FILE_MIN_SIZE 32u
#define RANDOM_SEED_FILE_MAX_SIZE 32768u

// Unless LoaderFeatures says a boot loader did it already: finds the ESP of
// the disk the image came from and runs process_random_seed on it.
void refresh_random_seed(EFI_LOADED_IMAGE_PROTOCOL *loaded_image);

// Hashes the previous seed table, RNG bytes, LoaderSystemToken, the seed
// file, the monotonic counter and the time; writes one derived seed back to
// the file and installs another as the seed table. Stops early, touching
// nothing, without a real seed under Secure Boot. Every buffer that held seed
// material is wiped before it is released.
void process_random_seed(EFI_FILE *root);

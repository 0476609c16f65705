// Kernel address randomisation: the entropy routine that both entry paths
// use, the soft-reserved memory rule, and the boot-protocol path's choice of
// the kernel's physical and virtual addresses.
#pragma once

#include <stdint.h>

// Set by the firmware entry stub's option scan (efi=nosoftreserve); stays
// false on the boot-protocol path.
extern bool opt_efi_nosoftreserve;

// 160 bytes of text about this build (kernel release, compiler), generated
// by the build into the image's read-only data; the entropy routine starts
// from it.
constexpr uint32_t BUILD_BANNER_SIZE = 160;
extern "C" const uint8_t build_banner[BUILD_BANNER_SIZE];

// Entropy for address choices: the build banner and the boot parameter page
// (boot_params_ptr) mixed with RDRAND, the time-stamp counter or the i8254.
uint64_t derive_random_value(void);
// False when soft-reserved (specific-purpose) memory may be used like RAM:
// the firmware entry stub's efi= option listed nosoftreserve.
bool honour_soft_reserved(void);
// Chooses a random 2 MiB-aligned physical *output (kept when no slot fits)
// and a random virtual *virt for a kernel of `needed` bytes, away from the
// compressed image at `input` and everything else the boot still needs.
// "nokaslr" on the command line leaves both unchanged. Reads boot_params_ptr.
void pick_kernel_addresses(uint64_t input, uint64_t *output, uint64_t needed, uint64_t *virt);

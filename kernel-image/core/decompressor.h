// The decompressor main flow of the boot-protocol path: the relocated image
// calls it once, on its own identity tables with its exception handlers in
// place, and jumps to the address it returns with RSI = the boot parameter
// page.
#pragma once

#include <stdint.h>

#include "boot-params.h"

constexpr uint64_t DEFAULT_VIRTUAL_BASE = 0x1000000;
constexpr uint64_t DESTINATION_ALIGNMENT = 0x200000;
constexpr uint64_t HIGHEST_IMAGE_ADDRESS = 1ull << 46;
constexpr uint64_t KERNEL_MAPPING_AREA = 0x40000000;

extern "C" {
// Prepares the boot parameter page, the console and the heap, finds the
// RSDP, chooses and checks the kernel's addresses, decodes and places the
// kernel at them and returns its entry. `output` is the 2 MiB-aligned start
// of the region the startup head reserved. Never returns on a failure.
uint64_t decompressor_main(boot_params *params, uint64_t output);
}

// The four destination checks, in their order; each failure is fatal.
// `image_address` is the run-time address of the running image's heap.
void check_kernel_destination(uint64_t output, uint64_t virt, uint64_t needed, uint64_t image_address);

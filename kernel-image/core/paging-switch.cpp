#include "paging-switch.h"

#include "mem.h"
#include "physical-memory.h"

paging_geometry_state paging_geometry __attribute__((section(".data"))) = {0, 39, 1};
uint64_t physical_address_mask __attribute__((section(".data"))) = 0x000fffffffffffffull;

void install_paging_trampoline(uint64_t destination) {
    uint8_t *code = physical_bytes(destination);
    kernel_memcpy(code, paging_trampoline, paging_trampoline_length);
    uint8_t *field = code + paging_trampoline_patch_offset;
    uint32_t target;
    kernel_memcpy(&target, field, 4);
    target += (uint32_t)destination;
    kernel_memcpy(field, &target, 4);
}

// PLACEHOLDER (does nothing yet): the paging depth stays the one the loader chose.
void switch_paging_depth(boot_params *params, uint64_t final_top_level_table) {}

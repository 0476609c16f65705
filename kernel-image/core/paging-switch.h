// The paging depth: 5-level paging when the processor offers it and the
// command line does not forbid it, 4-level otherwise. The switch between the
// two leaves long mode for a moment, so it runs a small position-independent
// trampoline from a page below 4 GiB.
#pragma once

#include <stdint.h>

#include "boot-params.h"

// The depth the page-table code and the address randomisation build for.
// Initialised data: the startup head records the depth before it copies the
// image, and the value travels with the copy.
struct paging_geometry_state {
    uint32_t five_level;      // 0 or 1
    uint32_t top_shift;       // address bit where the top-level index starts: 39 or 48
    uint32_t level4_entries;  // entries of the fourth level: 1 (folded into the top) or 512
};

extern paging_geometry_state paging_geometry;
// Physical address bits of a page-table entry (52); the identity-map set-up
// later removes the memory-encryption bit from it. Initialised data.
extern uint64_t physical_address_mask;

// Page-table entry flags of the new top-level entry: present, writable, user,
// accessed, dirty.
constexpr uint64_t TOP_LEVEL_ENTRY_FLAGS = 0x67;

extern "C" {
// Called once by the startup head in 64-bit mode, interrupts off, before it
// copies the image: records the wanted depth in paging_geometry and, when the
// current depth differs, switches through a trampoline in borrowed low
// memory (given back byte for byte) and leaves `final_top_level_table` (a
// 4 KiB page of the image) loaded in CR3.
void switch_paging_depth(boot_params *params, uint64_t final_top_level_table);

// The trampoline template (paging-trampoline.S). Entered in 64-bit mode with
// the physical address (below 4 GiB) of the top-level table to use; returns
// in 64-bit mode with CR4.LA57 toggled and that table loaded. A copier places
// it in an identity-mapped page below 4 GiB and adds the copy's address to
// the u32 at paging_trampoline_patch_offset. Selector 8 must be a 32-bit and
// selector 0x10 a 64-bit code segment of the descriptor table in force.
extern const uint8_t paging_trampoline[];
extern const uint16_t paging_trampoline_patch_offset;  // follows the template's bytes
extern const uint16_t paging_trampoline_length;
}

// Copies the template to `destination` (an identity-mapped address below
// 4 GiB) and applies its relocation rule.
void install_paging_trampoline(uint64_t destination);
// Runs the copy at `code` with `top_level_table`. Host builds hand the call
// to the test's processor model instead (paging-trampoline-host.cpp).
void run_paging_trampoline(uint64_t code, uint64_t top_level_table);

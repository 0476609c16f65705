// The test kernel's own page tables: an identity map that grows as the
// kernel reads memory, and the kernel's virtual range over its physical
// image. Tables are reached through their physical addresses (the identity
// map always covers the kernel image, which holds the table pool), and the
// routines touch no globals, so the same code runs before the switch to
// these tables, at the physical load address, and after it.
#pragma once

#include <stdint.h>

struct paging_state {
    uint64_t pool;         // physical address of the first table page
    uint32_t pool_pages;   // pages in the pool
    uint32_t used_pages;   // pages handed out so far
    uint64_t root;         // physical address of the top-level table
    uint32_t levels;       // 4 or 5, the depth the kernel was entered with
    uint64_t kernel_phys;  // where the kernel's first byte lies
    uint64_t kernel_virt;  // and the virtual address it runs at
};

// Highest physical address (exclusive) the identity map can reach.
constexpr uint64_t IDENTITY_LIMIT = 1ull << 46;

// Maps the 2 MiB page at `virt` to the 2 MiB-aligned `phys`; false when the
// pool is exhausted.
bool paging_map_large_page(paging_state *state, uint64_t virt, uint64_t phys);
// Identity-maps every 2 MiB page that [phys, phys + length) touches; false
// when the range reaches IDENTITY_LIMIT or the pool runs out.
bool paging_identity_map(paging_state *state, uint64_t phys, uint64_t length);

// Built before the kernel leaves the tables it was entered with; kept in
// initialised data, which the kernel never clears.
extern paging_state kernel_paging;

extern "C" {
// Builds the tables from the kernel's own place: identity for the physical
// image, the virtual range onto it. Runs at the physical address. Returns
// the value for CR3, or 0 when the image is not 2 MiB aligned.
uint64_t testkernel_prepare_paging(void);
}

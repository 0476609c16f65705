// Compiled position-independent: it first runs at the physical load address,
// before the virtual range exists, and reaches its data PC-relatively.
#include "tests/testkernel/paging.h"

#include <stddef.h>

#define HIDDEN __attribute__((visibility("hidden")))

extern "C" {
// Linker-script symbols and the relocated 64-bit field of entry.S.
extern HIDDEN uint8_t kernel_start[];
extern HIDDEN uint8_t kernel_end[];
extern HIDDEN const uint64_t reloc64_probe;
}

namespace {

constexpr uint64_t PAGE_SIZE = 4096;
constexpr uint64_t LARGE_PAGE = 0x200000;
constexpr uint64_t PRESENT = 0x1, WRITABLE = 0x2, LARGE = 0x80;
constexpr uint64_t ADDRESS_MASK = 0x000ffffffffff000ull;
constexpr uint32_t POOL_PAGES = 32;

// In initialised data: the kernel may have been entered on identity tables
// that only cover what its loader wrote, and those bytes it did write.
alignas(4096) __attribute__((section(".data.page_table_pool"))) uint8_t page_table_pool[POOL_PAGES * PAGE_SIZE];

__attribute__((no_builtin)) void zero_page(uint64_t phys) {
    volatile uint64_t *words = reinterpret_cast<volatile uint64_t *>(phys);
    for (size_t i = 0; i < PAGE_SIZE / 8; i++) words[i] = 0;
}

uint64_t allocate_table(paging_state *state) {
    if (state->used_pages >= state->pool_pages) return 0;
    uint64_t page = state->pool + (uint64_t)state->used_pages++ * PAGE_SIZE;
    zero_page(page);
    return page;
}

uint64_t *table_at(uint64_t phys) { return reinterpret_cast<uint64_t *>(phys); }

// The entry for `virt` at `level` (1 = page directory ... 5 = top of 5-level).
uint32_t index_at(uint64_t virt, uint32_t level) { return (uint32_t)(virt >> (12 + 9 * level)) & 511; }

}  // namespace

paging_state kernel_paging __attribute__((section(".data.kernel_paging"))) = {0, 0, 0, 0, 4, 0, 0};

bool paging_map_large_page(paging_state *state, uint64_t virt, uint64_t phys) {
    uint64_t table = state->root;
    for (uint32_t level = state->levels - 1; level >= 2; level--) {
        uint64_t &entry = table_at(table)[index_at(virt, level)];
        if (!(entry & PRESENT)) {
            uint64_t next = allocate_table(state);
            if (!next) return false;
            entry = next | PRESENT | WRITABLE;
        }
        table = entry & ADDRESS_MASK;
    }
    table_at(table)[index_at(virt, 1)] = (phys & ~(LARGE_PAGE - 1)) | PRESENT | WRITABLE | LARGE;
    return true;
}

bool paging_identity_map(paging_state *state, uint64_t phys, uint64_t length) {
    if (phys >= IDENTITY_LIMIT || length > IDENTITY_LIMIT - phys) return false;
    uint64_t end = phys + length;
    for (uint64_t page = phys & ~(LARGE_PAGE - 1); page < end; page += LARGE_PAGE)
        if (!paging_map_large_page(state, page, page)) return false;
    return true;
}

extern "C" uint64_t testkernel_prepare_paging(void) {
    uint64_t phys_base = (uint64_t)kernel_start;  // PC-relative: the physical address here
    uint64_t span = (uint64_t)(kernel_end - kernel_start);
    uint64_t virt_base = reloc64_probe;  // relocated by the loader
    if ((phys_base | virt_base) & (LARGE_PAGE - 1)) return 0;

    uint64_t cr4;
    __asm__ volatile("mov %%cr4, %0" : "=r"(cr4));
    paging_state *state = &kernel_paging;
    state->pool = (uint64_t)page_table_pool;
    state->pool_pages = POOL_PAGES;
    state->used_pages = 0;
    state->levels = (cr4 & (1u << 12)) ? 5 : 4;
    state->kernel_phys = phys_base;
    state->kernel_virt = virt_base;
    state->root = allocate_table(state);

    if (!paging_identity_map(state, phys_base, span)) return 0;
    for (uint64_t offset = 0; offset < span; offset += LARGE_PAGE)
        if (!paging_map_large_page(state, virt_base + offset, phys_base + offset)) return 0;
    return state->root;
}

#include "identity-map.h"

#include "cc/sev.h"
#include "cmdline.h"
#include "console.h"
#include "cpu-tables.h"
#include "cpu.h"
#include "image-layout.h"
#include "mem.h"
#include "page-size.h"
#include "paging-switch.h"
#include "setup-data.h"

mapping_descriptor identity_mapping;
page_buffer identity_page_buffer;

namespace {

constexpr uint64_t SLOT_512G = 1ull << 39;
constexpr uint32_t ENTRIES = 512;
constexpr uint32_t IDENTITY_BUFFER_PAGES = PAGE_TABLE_AREA_PAGES - HEAD_TABLE_PAGES - 1;
constexpr uint32_t FRESH_BUFFER_PAGES = PAGE_TABLE_AREA_PAGES - 1;

uint64_t *table_at(uint64_t address) { return (uint64_t *)(uintptr_t)address; }

// Depends on prepare_identity_tables having removed the encryption bit from physical_address_mask;
// otherwise that bit would end up in the table's address.
uint64_t entry_address(uint64_t entry) { return entry & physical_address_mask & ~(PAGE_4K - 1); }

// End of the slot of `size` that holds addr, capped at end.
uint64_t slot_end(uint64_t addr, uint64_t end, uint64_t size) {
    // For 0x40200000 and 1 GiB the slot ends at 0x80000000. In the topmost slot `next` wraps to 0;
    // comparing both values minus one makes it the largest, so `end` is returned.
    uint64_t next = (addr & ~(size - 1)) + size;
    return next - 1 < end - 1 ? next : end;
}

void fill_second_level(const mapping_descriptor *d, uint64_t *table, uint64_t addr, uint64_t end) {
    for (addr &= ~(PAGE_2M - 1); addr < end; addr += PAGE_2M) {
        uint64_t *entry = &table[(addr >> 21) % ENTRIES];
        // Existing entries stay as they are, so mapping a range twice does not undo a split made
        // by change_page_attributes.
        if (*entry & (PTE_PRESENT | PTE_LARGE | PTE_GLOBAL)) continue;
        *entry = (addr - d->offset) | d->leaf_flags;
    }
}

int fill_third_level(const mapping_descriptor *d, uint64_t *table, uint64_t addr, uint64_t end) {
    for (uint64_t next; addr < end; addr = next) {
        next = slot_end(addr, end, PAGE_1G);
        uint64_t *entry = &table[(addr >> 30) % ENTRIES];
        if ((*entry & (PTE_PRESENT | PTE_LARGE)) == (PTE_PRESENT | PTE_LARGE)) continue;  // a 1 GiB page already
        // A 1 GiB leaf is used only when the piece covers its whole slot; otherwise it would map
        // memory outside the requested range.
        bool whole_gib = !(addr & (PAGE_1G - 1)) && !(next & (PAGE_1G - 1));
        if (d->use_1gib && whole_gib && !(*entry & PTE_PRESENT)) {
            *entry = (addr - d->offset) | d->leaf_flags;
            continue;
        }
        if (*entry & PTE_PRESENT) {
            fill_second_level(d, table_at(entry_address(*entry)), addr, next);
            continue;
        }
        uint64_t page = d->alloc_page(d->context);
        if (!page) return ERR_NO_MEMORY;
        // The new table is filled before the entry names it, so live tables never lead to a
        // half-built one. Pages from alloc_page must be zeroed, because the present tests read
        // them straight away.
        fill_second_level(d, table_at(page), addr, next);
        *entry = page | d->table_flags;
    }
    return 0;
}

// `table` is a fourth-level table, or with 4-level paging the top-level slot
// itself (a table of one entry).
int fill_fourth_level(const mapping_descriptor *d, uint64_t *table, uint64_t addr, uint64_t end) {
    for (uint64_t next; addr < end; addr = next) {
        next = slot_end(addr, end, SLOT_512G);
        // With a single entry the mask is 0, so the index is 0 and selects the slot that was
        // passed in.
        uint64_t *entry = &table[(addr >> 39) & (paging_geometry.level4_entries - 1)];
        if (*entry & PTE_PRESENT) {
            int result = fill_third_level(d, table_at(entry_address(*entry)), addr, next);
            if (result) return result;
            continue;
        }
        uint64_t page = d->alloc_page(d->context);
        if (!page) return ERR_NO_MEMORY;
        int result = fill_third_level(d, table_at(page), addr, next);
        if (result) return result;
        *entry = page | d->table_flags | PTE_IGNORED_58;
    }
    return 0;
}

void clear_pages(uint64_t base, uint32_t pages) { kernel_memset((void *)(uintptr_t)base, 0, (size_t)pages * PAGE_4K); }

// Lowest level first: the tables a present, non-leaf entry names.
void release_level(mapping_descriptor *d, uint64_t table, uint32_t level) {
    if (level > 2) {
        for (uint32_t i = 0; i < ENTRIES; i++) {
            uint64_t entry = table_at(table)[i];
            // A large entry holds the address of mapped memory, not of a table, and must not be
            // freed.
            if ((entry & PTE_PRESENT) && !(entry & PTE_LARGE)) release_level(d, entry_address(entry), level - 1);
        }
    }
    d->free_page(table, d->context);
}

}  // namespace

uint64_t take_table_page(void *context) {
    page_buffer *buffer = (page_buffer *)context;
    // Both fields count bytes. Address 0 means the pool is used up, and the mapping functions turn
    // it into ERR_NO_MEMORY.
    if (buffer->used >= buffer->size) return 0;
    uint64_t page = buffer->base + buffer->used;
    buffer->used += PAGE_4K;
    return page;
}

int kernel_ident_mapping_init(mapping_descriptor *d, uint64_t top, uint64_t start, uint64_t end) {
    // The range comes in as physical addresses. The walk runs on virtual ones, and the leaves
    // subtract the offset again.
    uint64_t addr = start + d->offset;
    end += d->offset;
    if (!d->table_flags) d->table_flags = encryption_mask | TABLE_ENTRY_FLAGS;
    uint64_t top_slot = 1ull << paging_geometry.top_shift;
    uint64_t *top_table = table_at(top);
    for (uint64_t next; addr < end; addr = next) {
        next = slot_end(addr, end, top_slot);
        uint64_t *entry = &top_table[(addr >> paging_geometry.top_shift) % ENTRIES];
        // Without a fifth level, this top-level entry already is the fourth-level one, so it is
        // passed down as a table of one.
        if (!paging_geometry.five_level) {
            int result = fill_fourth_level(d, entry, addr, next);
            if (result) return result;
            continue;
        }
        if (*entry & PTE_PRESENT) {
            int result = fill_fourth_level(d, table_at(entry_address(*entry)), addr, next);
            if (result) return result;
            continue;
        }
        uint64_t page = d->alloc_page(d->context);
        if (!page) return ERR_NO_MEMORY;
        int result = fill_fourth_level(d, table_at(page), addr, next);
        if (result) return result;
        *entry = page | d->table_flags | PTE_IGNORED_58;
    }
    return 0;
}

void map_identity_range(uint64_t start, uint64_t end) {
    // Widened to whole 2 MiB pages: 0x201000 to 0x3ff001 becomes 0x200000 to 0x400000.
    start &= ~(PAGE_2M - 1);
    // Rounding up past the top of the address space leaves nothing to map.
    end = end + (PAGE_2M - 1) < end ? 0 : (end + PAGE_2M - 1) & ~(PAGE_2M - 1);
    if (start >= end) return;
    // No TLB flush follows, since only non-present entries are filled and the processor does not
    // cache those.
    if (kernel_ident_mapping_init(&identity_mapping, identity_mapping.top, start, end))
        report_fatal_error("Error: kernel_ident_mapping_init() failed\n");
}

void release_identity_tables(mapping_descriptor *d, uint64_t top) {
    release_level(d, top, paging_geometry.five_level ? 5 : 4);
}

void build_identity_tables(boot_params *params) {
    identity_mapping.alloc_page = take_table_page;
    identity_mapping.context = &identity_page_buffer;
    identity_mapping.table_flags = encryption_mask | TABLE_ENTRY_FLAGS;
    identity_mapping.leaf_flags = encryption_mask | LARGE_LEAF_FLAGS;
    identity_page_buffer.used = 0;
    physical_address_mask &= ~encryption_mask;

    uint64_t current_top = entry_address(cpu_read_cr3());
    uint64_t level4 = paging_geometry.five_level ? entry_address(table_at(current_top)[0]) : current_top;
    uint64_t area = page_table_area();
    if (level4 == area) {
        // Still on the startup head's tables: keep them (the first 4 GiB
        // stay mapped) and grow them from the pages that follow.
        identity_mapping.top = current_top;
        identity_page_buffer.base = area + HEAD_TABLE_PAGES * PAGE_4K;
        identity_page_buffer.size = IDENTITY_BUFFER_PAGES * PAGE_4K;
        clear_pages(identity_page_buffer.base, IDENTITY_BUFFER_PAGES);
    } else {
        // A loader's tables: build our own hierarchy from the whole area
        // but its last page (the paging switch's final table).
        identity_page_buffer.base = area;
        identity_page_buffer.size = FRESH_BUFFER_PAGES * PAGE_4K;
        clear_pages(area, FRESH_BUFFER_PAGES);
        identity_mapping.top = take_table_page(&identity_page_buffer);
    }

    boot_params_ptr = params;
    map_identity_range(image_start(), image_end());
    uint64_t page = (uint64_t)(uintptr_t)params;
    map_identity_range(page, page + sizeof(boot_params));
    uint64_t command_line = boot_command_line_address();
    map_identity_range(command_line, command_line + 0x800);
    // No console yet: a faulty chain just ends here; the decompressor cuts
    // it and says so once its console is up.
    setup_data_walk walk;
    for (uint64_t node = setup_data_begin(&walk, params); node; node = setup_data_next(&walk)) {
        const setup_data *data = (const setup_data *)(uintptr_t)node;
        map_identity_range(node, node + sizeof(setup_data) + data->len);
    }
}

int change_page_attributes(uint64_t address, uint64_t set, uint64_t clear) {
    // A page not mapped yet is mapped by the page-fault handler on this read.
    (void)*(volatile uint64_t *)(uintptr_t)address;

    // Every level is indexed by the address: a page at or above 512 GiB
    // must not change the mapping of the first 512 GiB.
    uint64_t *top = table_at(identity_mapping.top);
    uint64_t *level4 = &top[(address >> paging_geometry.top_shift) % ENTRIES];
    if (paging_geometry.five_level) level4 = &table_at(entry_address(*level4))[(address >> 39) % ENTRIES];
    uint64_t *level3 = &table_at(entry_address(*level4))[(address >> 30) % ENTRIES];
    uint64_t *level2 = &table_at(entry_address(*level3))[(address >> 21) % ENTRIES];

    // One 4 KiB page cannot differ inside a 2 MiB leaf, so the leaf is replaced by 512 entries for
    // the same memory. For 0x205000 the base is 0x200000 and the entry changed below is number 5.
    if (*level2 & PTE_LARGE) {
        uint64_t page = identity_mapping.alloc_page(identity_mapping.context);
        if (!page) return ERR_NO_MEMORY;
        uint64_t base = entry_address(*level2) & ~(PAGE_2M - 1);
        // In a 4 KiB entry the large-page bit position has another meaning (PAT), so it must be
        // cleared.
        uint64_t flags = identity_mapping.leaf_flags & ~PTE_LARGE;
        for (uint32_t i = 0; i < ENTRIES; i++) table_at(page)[i] = (base + i * PAGE_4K) | flags;
        *level2 = page | identity_mapping.table_flags;
        // Reloading CR3 drops the cached 2 MiB translation.
        cpu_write_cr3(cpu_read_cr3());
    }
    uint64_t *entry = &table_at(entry_address(*level2))[(address >> 12) % ENTRIES];
    uint64_t page = address & ~(PAGE_4K - 1);

    // Cache lines filled under the old encryption setting must be flushed before the setting
    // changes. The page is made shared before its entry loses the bit, and private only after its
    // entry has gained it.
    if ((set | clear) & encryption_mask) {
        cpu_flush_page_cache_lines(page);
        if (clear) make_page_shared(page);
    }
    *entry = (*entry | set) & ~clear;
    if (set & encryption_mask) make_page_private(page);
    cpu_write_cr3(cpu_read_cr3());
    return 0;
}

// With an encryption_mask of 0 the page is still split out of its 2 MiB leaf, but its entry keeps
// its value.
int mark_page_decrypted(uint64_t address) { return change_page_attributes(address, 0, encryption_mask); }

int mark_page_encrypted(uint64_t address) { return change_page_attributes(address, encryption_mask, 0); }

// The level-2 entry above stays present, so a later map_identity_range skips it and does not bring
// the page back.
int mark_page_not_present(uint64_t address) { return change_page_attributes(address, 0, PTE_PRESENT); }

// The identity-mapped page tables that the decompressor runs on: filled up
// front with what the boot still needs and grown on demand by the page-fault
// handler, 2 MiB at a time. Also the attribute changes of single 4 KiB
// pages (decrypting, re-encrypting and unmapping the boot GHCB page).
#pragma once

#include <stdint.h>

#include "boot-params.h"

// Page-table entry bits.
constexpr uint64_t PTE_PRESENT = 0x001;
constexpr uint64_t PTE_LARGE = 0x080;  // 2 MiB or 1 GiB leaf
constexpr uint64_t PTE_GLOBAL = 0x100;
constexpr uint64_t PTE_IGNORED_58 = 1ull << 58;  // marks top- and fourth-level entries made here
constexpr uint64_t TABLE_ENTRY_FLAGS = 0x063;    // present, writable, accessed, dirty
constexpr uint64_t LARGE_LEAF_FLAGS = 0x1e3;     // the same, 2 MiB page, global

// Pages for new tables, handed out in order; cleared as a whole when set up.
struct page_buffer {
    uint64_t base;
    uint64_t size;
    uint64_t used;
};

typedef uint64_t (*table_page_allocator)(void *context);
typedef void (*table_page_releaser)(uint64_t page, void *context);

struct mapping_descriptor {
    table_page_allocator alloc_page;  // a 4 KiB page, 0 when none is left
    table_page_releaser free_page;    // only release_identity_tables calls it
    void *context;
    uint64_t leaf_flags;   // 2 MiB entries: encryption mask | LARGE_LEAF_FLAGS
    uint64_t offset;       // virtual = physical + offset
    bool use_1gib;         // whole aligned GiB ranges as one third-level entry
    uint64_t table_flags;  // entries naming a table: encryption mask | TABLE_ENTRY_FLAGS
    uint64_t top;          // top-level table in use
};

// The identity map of the boot-protocol path and its page buffer.
extern mapping_descriptor identity_mapping;
extern page_buffer identity_page_buffer;

// base + used, then used += 4 KiB; 0 when the buffer is exhausted.
uint64_t take_table_page(void *buffer);
// Maps [start, end) + offset into the hierarchy under `top`; only empty
// slots are filled. 0, or -12 when a table page was needed and none was left
// (what was written so far stays).
int kernel_ident_mapping_init(mapping_descriptor *descriptor, uint64_t top, uint64_t start, uint64_t end);
// [start, end) rounded out to 2 MiB into the identity map; stops the machine
// when the page buffer runs out.
void map_identity_range(uint64_t start, uint64_t end);
// Hands every table page of the hierarchy under `top` to free_page, lowest
// level first, the top-level table last.
void release_identity_tables(mapping_descriptor *descriptor, uint64_t top);
// Builds the identity map in identity_mapping: the startup head's tables
// when they are in use (26 buffer pages), else a fresh hierarchy (32 pages);
// maps the image, the boot parameter page, the command line and every
// setup_data node. Loads nothing: prepare_identity_tables (identity-setup.h)
// does, after the confidential-guest checks.
void build_identity_tables(boot_params *params);

// The 4 KiB page of `address` gets (entry | set) & ~clear, after its 2 MiB
// mapping is split when needed. 0, or -12 when no page was left for the split.
int change_page_attributes(uint64_t address, uint64_t set, uint64_t clear);
int mark_page_decrypted(uint64_t address);
int mark_page_encrypted(uint64_t address);
int mark_page_not_present(uint64_t address);

// Memory acceptance for confidential guests (TDX, SEV-SNP) and the
// unaccepted-memory table: a bitmap in which each set bit marks a unit of
// memory that is not yet accepted. The firmware entry stub builds or reuses
// the table; the decompressor accepts exactly the memory the kernel occupies.
#pragma once

#include <stdint.h>

// The configuration table under UNACCEPTED_MEMORY_TABLE_GUID, little-endian.
struct __attribute__((packed)) unaccepted_memory_table {
    uint32_t version;       // 1
    uint32_t unit_bytes;    // bytes one bit describes
    uint64_t base;          // address of the unit of bit 0
    uint64_t bitmap_bytes;  // bitmap length
    uint64_t bitmap[];      // read and written as u64 words
};
static_assert(sizeof(unaccepted_memory_table) == 24);

constexpr uint32_t UNACCEPTED_TABLE_VERSION = 1;

// The table in use, shared by the firmware entry stub (which sets it on the
// firmware path) and the decompressor; null until one of them finds a table.
extern unaccepted_memory_table *active_unaccepted_table;

// A version-1 table whose unit is a non-zero multiple of 4 KiB and whose base
// is a multiple of its unit. Any other table is not used: its bits cannot be
// mapped to pages (with a base between units, the units the firmware entry
// stub aligns ranges to are not the bitmap's).
bool unaccepted_table_is_usable(const unaccepted_memory_table *table);

// The platform that accept_memory_range detected on its first call.
struct accept_platform_cache {
    bool detected;
    bool is_tdx;
};
extern accept_platform_cache accept_platform;

// Accepts [start, end) on whatever platform this is, or stops the machine.
void accept_memory_range(uint64_t start, uint64_t end);

// Finds the table among the firmware's configuration tables named in the
// boot parameter page and makes it the active one; false without a table.
bool find_unaccepted_memory_table(void);

// Accepts every unit of [start, start + size) whose bit is still set, a run
// of set bits at a time, and clears those bits.
void accept_pending_range(uint64_t start, uint64_t size);

#include "accept-memory.h"

#include "bitmap.h"
#include "boot-params.h"
#include "console.h"
#include "efi/guids.h"
#include "firmware-tables.h"
#include "format.h"
#include "physical-memory.h"
#include "sev.h"
#include "tdx.h"

unaccepted_memory_table *active_unaccepted_table;

bool unaccepted_table_is_usable(const unaccepted_memory_table *table) {
    return table->version == UNACCEPTED_TABLE_VERSION && table->unit_bytes && !(table->unit_bytes & 0xfff) &&
           !(table->base % table->unit_bytes);
}

accept_platform_cache accept_platform;

void accept_memory_range(uint64_t start, uint64_t end) {
    if (!accept_platform.detected) {
        accept_platform.is_tdx = cpu_is_tdx_guest();
        accept_platform.detected = true;
    }
    if (accept_platform.is_tdx) {
        if (!accept_range_with_tdx(start, end)) halt_with_formatted_message("TDX: Failed to accept memory\n");
    } else if (detect_snp_guest()) {
        make_range_private(start, end);
    } else {
        report_fatal_error("Cannot accept memory: unknown platform\n");
    }
}

bool find_unaccepted_memory_table(void) {
    const boot_params *params = boot_params_ptr;
    if (firmware_interface_type(params) == FIRMWARE_NONE) return false;
    uint64_t tables;
    uint32_t count;
    if (firmware_config_tables(params, &tables, &count)) {
        report_warning("EFI config table not found.");
        return false;
    }
    uint64_t address = find_firmware_config_table(params, tables, count, &UNACCEPTED_MEMORY_TABLE_GUID);
    if (!address) return false;
    auto *table = reinterpret_cast<unaccepted_memory_table *>(physical_bytes(address));
    // A unit that is 0 or not whole pages, or a base that is not a whole
    // unit, cannot be walked: such a table is as unusable as one of another
    // version.
    if (!unaccepted_table_is_usable(table)) report_fatal_error("Unknown version of unaccepted memory table\n");
    active_unaccepted_table = table;
    return true;
}

void accept_pending_range(uint64_t start, uint64_t size) {
    unaccepted_memory_table *table = active_unaccepted_table;
    if (!table || !unaccepted_table_is_usable(table)) return;
    uint64_t unit = table->unit_bytes, base = table->base;
    uint64_t end = size > ~0ull - start ? ~0ull : start + size;
    if (end < base) return;
    uint64_t first = ((start > base ? start : base) - base) / unit;
    // Counted in units, so that a foreign table's coverage cannot overflow.
    uint64_t e = end - base;
    uint64_t last = e / unit + (e % unit != 0);
    uint64_t bits = table->bitmap_bytes > ~0ull / 8 ? ~0ull : table->bitmap_bytes * 8;
    if (last > bits) last = bits;
    for (;;) {
        uint64_t run = next_set_bit(table->bitmap, last, first);
        if (run >= last) return;
        uint64_t run_end = next_clear_bit(table->bitmap, last, run + 1);
        accept_memory_range(base + run * unit, base + run_end * unit);
        bits_clear_range(table->bitmap, run, run_end - run);
        first = run_end + 1;
    }
}

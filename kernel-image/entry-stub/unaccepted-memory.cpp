#include "unaccepted-memory.h"

#include "boot-services.h"
#include "config-table.h"
#include "core/cc/accept-memory.h"
#include "core/cc/bitmap.h"
#include "core/mem.h"
#include "efi-log.h"
#include "efi/guids.h"

static constexpr uint64_t UNIT_2M = 0x200000;

EFI_STATUS prepare_unaccepted_table(uint64_t descriptor_count, const boot_memmap_table *map) {
    auto *found = static_cast<unaccepted_memory_table *>(lookup_config_table(&UNACCEPTED_MEMORY_TABLE_GUID));
    if (found) {
        // A unit of 0 or of part of a page could not be walked: such a table
        // is refused like one of another version.
        if (!unaccepted_table_is_usable(found)) {
            stub_error("Unknown version of unaccepted memory table\n");
            return EFI_UNSUPPORTED;
        }
        active_unaccepted_table = found;
        return EFI_SUCCESS;
    }

    uint64_t lowest = ~0ull, highest = 0;
    for (uint64_t i = 0; i < descriptor_count; i++) {
        const auto *d = (const EFI_MEMORY_DESCRIPTOR *)(map->descriptors + i * map->DescriptorSize);
        if (d->Type != EfiUnacceptedMemoryType) continue;
        // The end as the e820 conversion computes it; one that wraps past
        // 2^64 names no memory, and note_unaccepted_range drops it.
        uint64_t end = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE;
        if (end < d->PhysicalStart) continue;
        if (d->PhysicalStart < lowest) lowest = d->PhysicalStart;
        if (end > highest) highest = end;
    }
    if (lowest >= highest) return EFI_SUCCESS;

    uint64_t base = lowest & ~(UNIT_2M - 1);
    // Counted in units from the base, so that an end in the last 2 MiB below
    // 2^64 does not wrap when it is rounded up.
    uint64_t span = highest - base;
    uint64_t units = span / UNIT_2M + (span % UNIT_2M != 0);
    uint64_t bitmap_bytes = (units + 7) / 8;
    // The bitmap is read and written in u64 words: the allocation holds
    // whole words, while bitmap_bytes says how many bytes are meaningful.
    uint64_t bitmap_room = (bitmap_bytes + 7) & ~7ull;
    void *buffer = nullptr;
    EFI_STATUS status = fw_allocate_pool(EfiACPIReclaimMemory, sizeof(unaccepted_memory_table) + bitmap_room, &buffer);
    if (status != EFI_SUCCESS) {
        stub_error("Failed to allocate unaccepted memory config table\n");
        return status;
    }
    auto *table = static_cast<unaccepted_memory_table *>(buffer);
    kernel_memset(table, 0, sizeof(*table) + bitmap_room);
    table->version = UNACCEPTED_TABLE_VERSION;
    table->unit_bytes = (uint32_t)UNIT_2M;
    table->base = base;
    table->bitmap_bytes = bitmap_bytes;
    status = fw_install_configuration_table(&UNACCEPTED_MEMORY_TABLE_GUID, table);
    if (status != EFI_SUCCESS) {
        fw_free_pool(table);
        stub_error("Failed to install unaccepted memory config table!\n");
        return status;
    }
    active_unaccepted_table = table;
    return EFI_SUCCESS;
}

void note_unaccepted_range(uint64_t start, uint64_t end) {
    // A descriptor whose end runs past 2^64 wraps to below its start: it
    // describes no memory that could be accepted or recorded.
    if (end <= start) return;
    unaccepted_memory_table *table = active_unaccepted_table;
    // Type-15 memory in the final map without a table (the earlier map had
    // none): there is no bitmap to record it in, so it is accepted now.
    if (!table) {
        accept_memory_range(start, end);
        return;
    }
    uint64_t unit = table->unit_bytes;
    uint64_t base = table->base;
    // A reused table's coverage may reach past 2^64: it then ends there.
    uint64_t units = table->bitmap_bytes > ~0ull / 8 ? ~0ull : table->bitmap_bytes * 8;
    uint64_t coverage_end = units > (~0ull - base) / unit ? ~0ull : base + units * unit;
    if (end - start < 2 * unit) {
        accept_memory_range(start, end);
        return;
    }
    if (start % unit) {
        uint64_t aligned = start - start % unit + unit;
        accept_memory_range(start, aligned);
        start = aligned;
    }
    if (end % unit) {
        uint64_t aligned = end - end % unit;
        accept_memory_range(aligned, end);
        end = aligned;
    }
    if (start < base) {
        accept_memory_range(start, base < end ? base : end);
        start = base;
        if (end < base) return;
    }
    if (end > coverage_end) {
        accept_memory_range(start > coverage_end ? start : coverage_end, end);
        end = coverage_end;
        if (start >= end) return;
    }
    bits_set_range(table->bitmap, (start - base) / unit, (end - start) / unit);
}

#include "firmware-tables.h"
#include "kaslr-state.h"
#include "kaslr.h"
#include "mem.h"
#include "physical-memory.h"
#include "setup-data.h"

// EFI memory descriptor members and the attributes and types that matter here.
constexpr uint32_t EFI_DESCRIPTOR_TYPE = 0, EFI_DESCRIPTOR_PHYSICAL_START = 8;
constexpr uint32_t EFI_DESCRIPTOR_PAGES = 24, EFI_DESCRIPTOR_ATTRIBUTE = 32;
constexpr uint32_t EFI_DESCRIPTOR_MINIMUM = 40;  // up to the end of the attribute
constexpr uint32_t INDIRECT_PAYLOAD_SIZE = 24;
constexpr uint32_t EFI_CONVENTIONAL_MEMORY = 7, EFI_UNACCEPTED_MEMORY = 15;
constexpr uint64_t EFI_ATTRIBUTE_MORE_RELIABLE = 1ull << 16;
constexpr uint64_t EFI_ATTRIBUTE_SPECIFIC_PURPOSE = 1ull << 18;
constexpr uint64_t EFI_MAP_PAGE_SIZE = 4096;

// Copying bytes rather than dereferencing lets the address have any alignment.
static uint64_t read_u64(uint64_t address) {
    uint64_t value;
    kernel_memcpy(&value, physical_bytes(address), sizeof(value));
    return value;
}

static uint32_t read_u32(uint64_t address) {
    uint32_t value;
    kernel_memcpy(&value, physical_bytes(address), sizeof(value));
    return value;
}

// `alignment` must be a power of two: 0x1234 rounded to 0x1000 gives 0x2000.
static uint64_t round_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// Ranges come from the loader, the firmware and the command line: one may
// run past 2^64. Its end is then the top of the address space, so that it
// neither wraps to a small address nor drops out of an overlap test.
static uint64_t range_end(uint64_t start, uint64_t size) { return size > ~0ull - start ? ~0ull : start + size; }

static bool table_full(void) { return kaslr.area_count >= KASLR_MAX_SLOT_AREAS; }

static void add_area(uint64_t address, uint64_t size, uint64_t image_size) {
    if (table_full()) return;
    // Needs size >= image_size, which callers check, or the subtraction would wrap. An exact fit
    // gives 1 slot, and three spare slot sizes give 4.
    uint64_t count = ((size - image_size) / KASLR_SLOT_SIZE) + 1;
    kaslr.areas[kaslr.area_count++] = {address, count};
    kaslr.slot_total += count;
}

void record_slot_area(memory_range region, uint64_t image_size) {
    if (!kaslr.huge_pages_to_keep) {
        add_area(region.start, region.size, image_size);
        return;
    }
    // Whole 1 GiB pages that hugepages= asked for stay free: the kernel goes
    // before or after them.
    uint64_t end = region.start + region.size;
    // With 2 pages to keep, a region from 0.5 to 4 GiB has whole pages from 1 to 4 GiB. Those from
    // 1 to 3 GiB are kept, and the pieces 0.5 to 1 and 3 to 4 GiB are recorded if the image fits.
    uint64_t first = round_up(region.start, KASLR_HUGE_PAGE_SIZE);
    uint64_t last = end & ~(KASLR_HUGE_PAGE_SIZE - 1);
    if (first >= last) {
        add_area(region.start, region.size, image_size);
        return;
    }
    if (first >= region.start + image_size) add_area(region.start, first - region.start, image_size);
    uint64_t pages = (last - first) / KASLR_HUGE_PAGE_SIZE;
    // The count is used up across regions: once it reaches 0, later regions are recorded whole. If
    // this region has no more pages than are still wanted, all are kept and only the tail beyond
    // `last` remains.
    if (kaslr.huge_pages_to_keep < pages) {
        last = first + kaslr.huge_pages_to_keep * KASLR_HUGE_PAGE_SIZE;
        kaslr.huge_pages_to_keep = 0;
    } else {
        kaslr.huge_pages_to_keep -= pages;
    }
    if (end >= last + image_size) add_area(last, end - last, image_size);
}

static bool overlaps(memory_range range, uint64_t start, uint64_t end) {
    return range.start < end && range_end(range.start, range.size) > start;
}

static void take_lower(memory_range candidate, uint64_t start, uint64_t end, memory_range *lowest, bool *found) {
    if (!overlaps(candidate, start, end)) return;
    if (!*found || candidate.start < lowest->start) *lowest = candidate;
    *found = true;
}

// The reserved range with the lowest start among those overlapping [start,
// end): the avoid list, every setup_data node, and the data an indirect node
// points at.
static bool lowest_overlap(const boot_params *params, uint64_t start, uint64_t end, memory_range *lowest) {
    bool found = false;
    for (const memory_range &range : kaslr.avoid) take_lower(range, start, end, lowest, &found);
    setup_data_walk walk;
    for (uint64_t node = setup_data_begin(&walk, params); node; node = setup_data_next(&walk)) {
        uint32_t length = read_u32(node + 12);
        take_lower({node, sizeof(setup_data) + length}, start, end, lowest, &found);
        // An indirect node's data is {type u32, reserved u32, len u64, addr
        // u64}; one too short to hold it names nothing.
        if (read_u32(node + 8) == SETUP_DATA_INDIRECT && length >= INDIRECT_PAYLOAD_SIZE &&
            read_u32(node + 16) != SETUP_DATA_INDIRECT)
            take_lower({read_u64(node + 32), read_u64(node + 24)}, start, end, lowest, &found);
    }
    return found;
}

void scan_region_for_slots(const boot_params *params, memory_range region, uint64_t minimum, uint64_t image_size) {
    if (table_full()) return;
    uint64_t cur = region.start > minimum ? region.start : minimum;
    uint64_t end = range_end(region.start, region.size);
    if (end > kaslr.memory_limit) end = kaslr.memory_limit;
    for (;;) {
        // A start in the last 2 MiB below 2^64 has no slot above it.
        if (cur > ~0ull - (KASLR_SLOT_SIZE - 1)) return;
        cur = round_up(cur, KASLR_SLOT_SIZE);
        if (cur > end || end - cur < image_size) return;
        memory_range overlap;
        if (!lowest_overlap(params, cur, end, &overlap)) {
            record_slot_area({cur, end - cur}, image_size);
            return;
        }
        if (overlap.start >= cur + image_size) record_slot_area({cur, overlap.start - cur}, image_size);
        if (table_full()) return;
        cur = range_end(overlap.start, overlap.size);
    }
}

bool scan_region_within_immovable(const boot_params *params, memory_range region, uint64_t minimum,
                                  uint64_t image_size) {
    if (!kaslr.immovable_count) {
        scan_region_for_slots(params, region, minimum, image_size);
        return table_full();
    }
    uint64_t region_end = range_end(region.start, region.size);
    for (int i = 0; i < kaslr.immovable_count; i++) {
        const memory_range &fixed = immovable_ranges[i];
        uint64_t fixed_end = range_end(fixed.start, fixed.size);
        uint64_t start = region.start > fixed.start ? region.start : fixed.start;
        uint64_t end = region_end < fixed_end ? region_end : fixed_end;
        if (start >= end) continue;
        scan_region_for_slots(params, {start, end - start}, minimum, image_size);
        if (table_full()) return true;
    }
    return false;
}

static void walk_efi_memory_map(const boot_params *params, uint64_t minimum, uint64_t image_size) {
    const efi_info_block &efi = params->efi_info;
    uint64_t map = efi.efi_memmap | (uint64_t)efi.efi_memmap_hi << 32;
    // A descriptor size too small for the members read here would read past
    // the map's end: as with a size of 0, there are no descriptors.
    uint32_t count = efi.efi_memdesc_size >= EFI_DESCRIPTOR_MINIMUM ? efi.efi_memmap_size / efi.efi_memdesc_size : 0;

    bool any_more_reliable = false;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t descriptor = map + (uint64_t)i * efi.efi_memdesc_size;
        if (read_u64(descriptor + EFI_DESCRIPTOR_ATTRIBUTE) & EFI_ATTRIBUTE_MORE_RELIABLE) any_more_reliable = true;
    }
    for (uint32_t i = 0; i < count; i++) {
        uint64_t descriptor = map + (uint64_t)i * efi.efi_memdesc_size;
        uint32_t type = read_u32(descriptor + EFI_DESCRIPTOR_TYPE);
        uint64_t attribute = read_u64(descriptor + EFI_DESCRIPTOR_ATTRIBUTE);
        if (type != EFI_CONVENTIONAL_MEMORY && type != EFI_UNACCEPTED_MEMORY) continue;
        if ((attribute & EFI_ATTRIBUTE_SPECIFIC_PURPOSE) && honour_soft_reserved()) continue;
        if (any_more_reliable && !(attribute & EFI_ATTRIBUTE_MORE_RELIABLE)) continue;
        uint64_t pages = read_u64(descriptor + EFI_DESCRIPTOR_PAGES);
        uint64_t bytes = pages > ~0ull / EFI_MAP_PAGE_SIZE ? ~0ull : pages * EFI_MAP_PAGE_SIZE;
        memory_range region = {read_u64(descriptor + EFI_DESCRIPTOR_PHYSICAL_START), bytes};
        if (scan_region_within_immovable(params, region, minimum, image_size)) return;
    }
}

static void walk_e820_table(const boot_params *params, uint64_t minimum, uint64_t image_size) {
    // The count is a byte the loader wrote; the page holds no more than 128.
    uint32_t count = params->e820_entries;
    if (count > E820_TABLE_ENTRIES) count = E820_TABLE_ENTRIES;
    for (uint32_t i = 0; i < count; i++) {
        const e820_entry &entry = params->e820_table[i];
        if (entry.type != E820_RAM) continue;
        if (scan_region_within_immovable(params, {entry.addr, entry.size}, minimum, image_size)) return;
    }
}

// The firmware type alone decides; an EFI map that yields no area does not fall back to e820.
void find_slot_areas(const boot_params *params, uint64_t minimum, uint64_t image_size) {
    if (firmware_interface_type(params) != FIRMWARE_NONE)
        walk_efi_memory_map(params, minimum, image_size);
    else
        walk_e820_table(params, minimum, image_size);
}

// The address randomisation's working state for one boot: what must be
// avoided, what limits apply, and the candidate start ranges found. Shared by
// its command-line parse, its region walk and its tests.
#pragma once

#include <stdint.h>

#include "acpi.h"
#include "boot-params.h"

constexpr int KASLR_AVOID_ENTRIES = 8;
constexpr int KASLR_AVOID_COMPRESSED = 0;  // compressed input through the end of the decompression buffer
constexpr int KASLR_AVOID_INITRD = 1;
constexpr int KASLR_AVOID_CMDLINE = 2;
constexpr int KASLR_AVOID_BOOT_PARAMS = 3;
constexpr int KASLR_AVOID_MEMMAP = 4;  // 4-7: memmap= regions
constexpr int KASLR_MAX_MEMMAP_REGIONS = 4;
constexpr int KASLR_MAX_SLOT_AREAS = 100;
constexpr uint64_t KASLR_SLOT_SIZE = 0x200000;
constexpr uint64_t KASLR_HUGE_PAGE_SIZE = 0x40000000;

// Slots a, a + 2 MiB, ..., a + (count - 1) x 2 MiB: starts at which the whole
// image fits.
struct slot_area {
    uint64_t address;
    uint64_t slot_count;
};

struct kaslr_state {
    memory_range avoid[KASLR_AVOID_ENTRIES];
    int memmap_regions;
    bool memmap_overflow;         // more memmap= regions than fit: no physical randomisation
    uint64_t memory_limit;        // lowered by mem= and memmap=
    bool huge_page_1g;            // the last hugepagesz= was 1G
    uint64_t huge_pages_to_keep;  // whole 1 GiB pages to leave untouched
    slot_area areas[KASLR_MAX_SLOT_AREAS];
    int area_count;
    uint64_t slot_total;
    int immovable_count;
};

extern kaslr_state kaslr;

// The memmap=, mem=, hugepagesz= and hugepages= words of the command line at
// `line` (NUL-terminated), up to a "--"; the copy is cut apart in place.
void parse_kaslr_options(char *line);
// Walks the EFI memory map or the e820 table of `params` into kaslr.areas.
void find_slot_areas(const boot_params *params, uint64_t minimum, uint64_t image_size);
// Internal steps, exposed to the tests.
void record_slot_area(memory_range region, uint64_t image_size);
void scan_region_for_slots(const boot_params *params, memory_range region, uint64_t minimum, uint64_t image_size);
bool scan_region_within_immovable(const boot_params *params, memory_range region, uint64_t minimum,
                                  uint64_t image_size);

#include "paging-switch.h"

#include "cc/sev.h"
#include "cmdline.h"
#include "cpu.h"
#include "firmware-tables.h"
#include "mem.h"
#include "page-size.h"
#include "physical-memory.h"

// Both are written before the startup head copies the image and read after
// the copy, so they must be initialised data, which travels with it.
__attribute__((section(".data"))) paging_geometry_state paging_geometry = {0, 39, 1};
__attribute__((section(".data"))) uint64_t physical_address_mask = 0x000fffffffffffffull;

constexpr paging_geometry_state FIVE_LEVEL_GEOMETRY = {1, 48, 512};

// The borrowed low memory: the top-level table page, then the code page.
constexpr uint64_t TRAMPOLINE_AREA_SIZE = 0x2000;
constexpr uint64_t TRAMPOLINE_CODE_OFFSET = 0x1000;
// Below the EBDA that firmware of either kind keeps at the top of base memory.
constexpr uint64_t LOW_MEMORY_LIMIT = 0x9f000;
constexpr uint64_t LOW_MEMORY_FLOOR = 0x20000;
constexpr uint64_t BDA_BASE_MEMORY_KIB = 0x413;
constexpr uint64_t BDA_EBDA_SEGMENT = 0x40e;
constexpr uint32_t CPUID_LEAF7_ECX_LA57 = 1u << 16;

// What the trampoline area held before the switch (zero-initialised data).
static uint8_t trampoline_save_area[TRAMPOLINE_AREA_SIZE];
// The trampoline area's address while the switch runs.
static uint64_t trampoline_area;

void install_paging_trampoline(uint64_t destination) {
    uint8_t *code = physical_bytes(destination);
    kernel_memcpy(code, paging_trampoline, paging_trampoline_length);
    uint8_t *field = code + paging_trampoline_patch_offset;
    uint32_t target;
    kernel_memcpy(&target, field, 4);
    target += (uint32_t)destination;
    kernel_memcpy(field, &target, 4);
}

static bool five_level_wanted(void) {
    // Non-zero both when "no5lvl" is there and when there is no command line.
    if (find_option_flag("no5lvl") != 0) return false;
    cpuid_regs r;
    cpu_cpuid(0, 0, &r);
    if (r.eax <= 6) return false;
    cpu_cpuid(7, 0, &r);
    return r.ecx & CPUID_LEAF7_ECX_LA57;
}

// The highest address the trampoline area may reach: below the EBDA, which
// the BIOS data area locates on a BIOS boot.
static uint64_t low_memory_limit(const boot_params *params) {
    if (firmware_interface_type(params) != FIRMWARE_NONE) return LOW_MEMORY_LIMIT;
    uint64_t base = (uint64_t)physical_read_u16(BDA_BASE_MEMORY_KIB) * 1024;
    if (base < LOW_MEMORY_FLOOR || base > LOW_MEMORY_LIMIT) base = LOW_MEMORY_LIMIT;
    uint64_t ebda = (uint64_t)physical_read_u16(BDA_EBDA_SEGMENT) * 16;
    if (ebda > LOW_MEMORY_FLOOR && ebda < base) return ebda & ~PAGE_OFFSET_MASK;
    return base & ~PAGE_OFFSET_MASK;
}

// The top 8 KiB of the highest RAM entry below the limit, else limit - 8 KiB.
static uint64_t choose_trampoline_area(const boot_params *params, uint64_t limit) {
    // The count is a byte the loader wrote; the page holds no more than 128.
    uint32_t count = params->e820_entries;
    if (count > E820_TABLE_ENTRIES) count = E820_TABLE_ENTRIES;
    for (uint32_t i = count; i-- > 0;) {
        const e820_entry &entry = params->e820_table[i];
        if (entry.addr >= limit || entry.type != E820_RAM) continue;
        uint64_t end = entry.addr + entry.size < limit ? entry.addr + entry.size : limit;
        uint64_t candidate = (end & ~PAGE_OFFSET_MASK) - TRAMPOLINE_AREA_SIZE;
        if (candidate > limit) break;  // wrapped: the entry ends below 8 KiB
        if (candidate < entry.addr) continue;
        return candidate;
    }
    return limit - TRAMPOLINE_AREA_SIZE;
}

static uint64_t table_address(uint64_t entry) {
    return entry & physical_address_mask & ~encryption_mask & ~PAGE_OFFSET_MASK;
}

// The new top-level table, built in the area's first page.
static void prepare_top_level_table(uint8_t *table, bool to_five_level) {
    uint64_t current = table_address(cpu_read_cr3());
    if (to_five_level) {
        // The current 4-level hierarchy becomes the first 256 TiB of the new one.
        uint64_t entry = current | TOP_LEVEL_ENTRY_FLAGS;
        kernel_memcpy(table, &entry, sizeof(entry));
    } else {
        uint64_t first;
        kernel_memcpy(&first, physical_bytes(current), sizeof(first));
        kernel_memcpy(table, physical_bytes(table_address(first)), PAGE_SIZE);
    }
}

void switch_paging_depth(boot_params *params, uint64_t final_top_level_table) {
    sanitise_boot_params(params);
    boot_params_ptr = params;

    bool five_level = five_level_wanted();
    if (five_level) paging_geometry = FIVE_LEVEL_GEOMETRY;
    if (((cpu_read_cr4() & CR4_LA57) != 0) == five_level) return;

    trampoline_area = choose_trampoline_area(params, low_memory_limit(params));
    uint8_t *area = physical_bytes(trampoline_area);
    kernel_memcpy(trampoline_save_area, area, TRAMPOLINE_AREA_SIZE);
    kernel_memset(area, 0, TRAMPOLINE_AREA_SIZE);
    install_paging_trampoline(trampoline_area + TRAMPOLINE_CODE_OFFSET);
    prepare_top_level_table(area, five_level);

    run_paging_trampoline(trampoline_area + TRAMPOLINE_CODE_OFFSET, trampoline_area);

    kernel_memcpy(physical_bytes(final_top_level_table), area, PAGE_SIZE);
    cpu_write_cr3(final_top_level_table);
    kernel_memcpy(area, trampoline_save_area, TRAMPOLINE_AREA_SIZE);
    trampoline_area = 0;
}

#include "kaslr.h"

#include "acpi.h"
#include "cmdline.h"
#include "console.h"
#include "heap.h"
#include "kaslr-state.h"
#include "mem.h"
#include "paging-switch.h"

bool opt_efi_nosoftreserve;
kaslr_state kaslr;

constexpr uint64_t MEMORY_LIMIT_4_LEVEL = 1ull << 46;
constexpr uint64_t MEMORY_LIMIT_5_LEVEL = 1ull << 52;
constexpr uint32_t COMMAND_LINE_MAX = 0x7ff;
constexpr uint64_t LOWEST_MINIMUM = 0x20000000;  // 512 MiB
constexpr uint64_t KERNEL_LINK_VIRTUAL = 0x1000000;
constexpr uint64_t KERNEL_VIRTUAL_WINDOW = 0x3f000000;  // from 16 MiB to the end of the 1 GiB mapping

bool honour_soft_reserved(void) { return !opt_efi_nosoftreserve; }

// A value already on a 2 MiB boundary stays: 0x1000000 is kept, 0x1000001 becomes 0x1200000.
static uint64_t round_up_slot(uint64_t value) { return (value + KASLR_SLOT_SIZE - 1) & ~(KASLR_SLOT_SIZE - 1); }

static uint32_t bounded_length(const char *text, uint32_t bound) {
    uint32_t length = 0;
    while (length < bound && text[length]) length++;
    return length;
}

static void build_avoid_list(const boot_params *params, uint64_t input, uint64_t output) {
    // The second member is a size, so the end has the start subtracted: input 0x3000000, output
    // 0x1000000 and init_size 0x2800000 give 0x800000 bytes, ending at 0x3800000.
    kaslr.avoid[KASLR_AVOID_COMPRESSED] = {input, output + params->hdr.init_size - input};
    kaslr.avoid[KASLR_AVOID_INITRD] = {params->hdr.ramdisk_image | (uint64_t)params->ext_ramdisk_image << 32,
                                       params->hdr.ramdisk_size | (uint64_t)params->ext_ramdisk_size << 32};
    uint64_t line = boot_command_line_address();
    if (line) {
        uint32_t length = bounded_length((const char *)(uintptr_t)line, COMMAND_LINE_MAX);
        // The extra byte covers the terminating NUL.
        kaslr.avoid[KASLR_AVOID_CMDLINE] = {line, (uint64_t)length + 1};
    }
    kaslr.avoid[KASLR_AVOID_BOOT_PARAMS] = {(uint64_t)(uintptr_t)params, sizeof(boot_params)};
}

// The options are read from a copy, which the parse cuts apart.
static void parse_command_line_options(void) {
    uint64_t line = boot_command_line_address();
    if (!line) return;
    const char *text = (const char *)(uintptr_t)line;
    uint32_t length = bounded_length(text, COMMAND_LINE_MAX);
    char *copy = (char *)boot_heap_alloc((int32_t)length + 1);
    if (!copy) report_fatal_error("Failed to allocate space for tmp_cmdline");
    kernel_memcpy(copy, text, length);
    copy[length] = 0;
    parse_kaslr_options(copy);
    boot_heap_release(copy);
}

// The slot'th start in table order; 0 when there is none.
static uint64_t draw_slot(void) {
    if (!kaslr.slot_total) return 0;
    // With areas of 3 and 5 slots, slot 4 passes the first area, becomes 1 and gives the second
    // area's address plus 2 MiB.
    uint64_t slot = derive_random_value() % kaslr.slot_total;
    for (int i = 0; i < kaslr.area_count; i++) {
        if (slot < kaslr.areas[i].slot_count) return kaslr.areas[i].address + slot * KASLR_SLOT_SIZE;
        slot -= kaslr.areas[i].slot_count;
    }
    return 0;
}

// A new physical start, or 0 to stay where the kernel is.
static uint64_t choose_physical(const boot_params *params, uint64_t output, uint64_t needed) {
    // A kernel loaded above 512 MiB may still move down to that mark; one loaded lower sets its
    // own rounded address as the floor.
    uint64_t minimum = round_up_slot(output < LOWEST_MINIMUM ? output : LOWEST_MINIMUM);
    if (kaslr.memory_limit < minimum + needed || kaslr.memmap_overflow) return 0;
    find_slot_areas(params, minimum, needed);
    uint64_t address = draw_slot();
    // An empty draw returns 0, which lies below any non-zero minimum and so ends here too.
    if (address < minimum || address + needed > kaslr.memory_limit) {
        report_warning("Invalid physical address chosen!\n");
        return 0;
    }
    return address;
}

void pick_kernel_addresses(uint64_t input, uint64_t *output, uint64_t needed, uint64_t *virt) {
    if (find_option_flag("nokaslr") > 0) {
        report_warning("KASLR disabled: 'nokaslr' on cmdline.");
        return;
    }
    boot_params *params = boot_params_ptr;
    kaslr = {};
    kaslr.memory_limit = paging_geometry.five_level ? MEMORY_LIMIT_5_LEVEL : MEMORY_LIMIT_4_LEVEL;
    params->hdr.loadflags |= LOADFLAGS_KASLR;

    build_avoid_list(params, input, *output);
    // Must follow the memory limit's initial value, which mem= and memmap= lower.
    parse_command_line_options();
    kaslr.immovable_count = collect_immovable_ranges();

    uint64_t physical = choose_physical(params, *output, needed);
    if (physical)
        *output = physical;
    else
        report_warning("Physical KASLR disabled: no suitable memory region!");

    // The +1 counts the start at offset 0. For 32 MiB needed, 976 MiB / 2 MiB + 1 gives 489
    // choices, the last ending exactly at 1 GiB. The subtraction is unsigned, so needed must not
    // exceed the window.
    uint64_t choices = ((KERNEL_VIRTUAL_WINDOW - needed) / KASLR_SLOT_SIZE) + 1;
    *virt = KERNEL_LINK_VIRTUAL + (derive_random_value() % choices) * KASLR_SLOT_SIZE;
}

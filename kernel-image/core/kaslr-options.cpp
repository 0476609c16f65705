#include "cmdline.h"
#include "console.h"
#include "fundamental/string-util.h"
#include "kaslr-state.h"

static bool text_equals(const char *a, const char *b) { return str8_compare_n(a, b, SIZE_MAX) == 0; }

// One memmap= entry: 0 with *size and *start (0 when the entry only limits
// memory or changes nothing, then *size is the limit or 0), or -22 for an
// entry that ends the value (exactmap, or no number).
static int parse_memmap_entry(char *entry, uint64_t *start, uint64_t *size) {
    if (str8_compare_n(entry, "exactmap", 8) == 0) return ERR_INVALID;
    char *after;
    *size = parse_size_with_suffix(entry, &after);
    if (after == entry) return ERR_INVALID;
    *start = 0;
    switch (*after) {
    case '@':
        // A region the kernel is to use: nothing to avoid, no limit.
        *size = 0;
        return 0;
    case '#':
    case '$':
    case '!':
        *start = parse_size_with_suffix(after + 1, &after);
        return 0;
    default:
        return 0;
    }
}

static void parse_memmap_value(char *value) {
    if (kaslr.memmap_regions == KASLR_MAX_MEMMAP_REGIONS) return;
    while (value && kaslr.memmap_regions < KASLR_MAX_MEMMAP_REGIONS) {
        char *next = value;
        while (*next && *next != ',') next++;
        if (*next) {
            *next++ = 0;
        } else {
            next = nullptr;
        }
        uint64_t start, size;
        if (parse_memmap_entry(value, &start, &size) < 0) break;
        value = next;
        if (start == 0) {
            if (size > 0 && size < kaslr.memory_limit) kaslr.memory_limit = size;
            continue;
        }
        kaslr.avoid[KASLR_AVOID_MEMMAP + kaslr.memmap_regions] = {start, size};
        kaslr.memmap_regions++;
    }
    // More entries than regions left: what they reserve cannot be honoured.
    if (kaslr.memmap_regions == KASLR_MAX_MEMMAP_REGIONS && value) kaslr.memmap_overflow = true;
}

static void parse_hugepage_size(const char *value) {
    uint64_t size = parse_size_with_suffix(value, nullptr);
    if (size != KASLR_HUGE_PAGE_SIZE) {
        kaslr.huge_page_1g = false;
        return;
    }
    if (kaslr.huge_page_1g) report_warning("Repeatedly set hugeTLB page size of 1G!\n");
    kaslr.huge_page_1g = true;
}

void parse_kaslr_options(char *line) {
    char *cursor = skip_blanks(line);
    while (*cursor) {
        char *param, *value;
        cursor = split_next_parameter(cursor, &param, &value);
        if (!value) {
            if (text_equals(param, "--")) return;
            continue;
        }
        if (text_equals(param, "memmap")) {
            parse_memmap_value(value);
        } else if (text_equals(param, "hugepagesz")) {
            parse_hugepage_size(value);
        } else if (text_equals(param, "hugepages")) {
            if (kaslr.huge_page_1g) kaslr.huge_pages_to_keep = parse_number_auto_base(value, nullptr, 0);
        } else if (text_equals(param, "mem")) {
            if (text_equals(value, "nopentium")) continue;
            uint64_t size = parse_size_with_suffix(value, nullptr);
            if (size == 0) return;
            if (size < kaslr.memory_limit) kaslr.memory_limit = size;
        }
    }
}

#include "setup-data.h"

#include "mem.h"
#include "page-size.h"
#include "physical-memory.h"

static uint64_t read_u64(uint64_t address) {
    uint64_t value;
    kernel_memcpy(&value, physical_bytes(address), sizeof value);
    return value;
}

static uint32_t read_u32(uint64_t address) {
    uint32_t value;
    kernel_memcpy(&value, physical_bytes(address), sizeof value);
    return value;
}

// The message goes with the stop at each call: a table of message pointers
// indexed by the stop would need load-time relocations, which the image
// does not have.
static uint64_t end_stop(setup_data_walk *walk, setup_data_stop stop, const char *message) {
    walk->node = 0;
    walk->stop = stop;
    walk->message = message;
    return 0;
}

static const char OUTSIDE_MEMORY[] = "setup_data chain cut: a node lies outside memory";

// Takes the node named by the u64 at `link` when it passes the checks. The
// header is checked before its len is read, and the whole node before it is
// handed out.
static uint64_t take(setup_data_walk *walk, uint64_t link) {
    walk->link = link;
    uint64_t node = read_u64(link);
    if (!node) return end_stop(walk, SETUP_DATA_CHAIN_END, nullptr);
    if (walk->count == SETUP_DATA_MAX_NODES)
        return end_stop(walk, SETUP_DATA_TOO_MANY_NODES, "setup_data chain cut: it loops or holds too many nodes");
    uint64_t limit = walk->memory_end;
    if (node > limit || limit - node < sizeof(setup_data))
        return end_stop(walk, SETUP_DATA_OUTSIDE_MEMORY, OUTSIDE_MEMORY);
    uint64_t length = read_u32(node + __builtin_offsetof(setup_data, len));
    if (limit - node - sizeof(setup_data) < length) return end_stop(walk, SETUP_DATA_OUTSIDE_MEMORY, OUTSIDE_MEMORY);
    uint64_t end = node + sizeof(setup_data) + length;
    if (node < walk->page + PAGE_SIZE && end > walk->page)
        return end_stop(walk, SETUP_DATA_ON_PARAMETER_PAGE,
                        "setup_data chain cut: a node overlaps the boot parameter page");
    walk->count++;
    walk->node = node;
    return node;
}

uint64_t setup_data_first(setup_data_walk *walk, uint64_t page, uint64_t head, uint64_t memory_end) {
    walk->page = page;
    walk->memory_end = memory_end < SETUP_DATA_ADDRESS_LIMIT ? memory_end : SETUP_DATA_ADDRESS_LIMIT;
    walk->node = 0;
    walk->link = head;
    walk->count = 0;
    walk->stop = SETUP_DATA_CHAIN_END;
    walk->message = nullptr;
    return take(walk, head);
}

uint64_t setup_data_next(setup_data_walk *walk) {
    if (!walk->node) return 0;
    return take(walk, walk->node + __builtin_offsetof(setup_data, next));
}

uint64_t setup_data_memory_end(const boot_params *params) {
    uint32_t entries = params->e820_entries;
    if (entries == 0 || entries >= E820_TABLE_ENTRIES) return SETUP_DATA_ADDRESS_LIMIT;
    uint64_t highest = 0;
    for (uint32_t i = 0; i < entries; i++) {
        const e820_entry &entry = params->e820_table[i];
        uint64_t end = entry.addr + entry.size;
        // A wrapping or absurd entry says nothing about where memory ends.
        if (end < entry.addr || end > SETUP_DATA_ADDRESS_LIMIT) return SETUP_DATA_ADDRESS_LIMIT;
        if (end > highest) highest = end;
    }
    return highest;
}

uint64_t setup_data_begin(setup_data_walk *walk, const boot_params *params) {
    uint64_t page = (uint64_t)(uintptr_t)params;
    return setup_data_first(walk, page, page + __builtin_offsetof(boot_params, hdr.setup_data),
                            setup_data_memory_end(params));
}

void set_setup_data_link(const setup_data_walk *walk, uint64_t node) {
    kernel_memcpy(physical_bytes(walk->link), &node, sizeof node);
}

const char *cut_faulty_setup_data(boot_params *params) {
    setup_data_walk walk;
    for (uint64_t node = setup_data_begin(&walk, params); node; node = setup_data_next(&walk)) {}
    if (walk.stop == SETUP_DATA_CHAIN_END) return nullptr;
    set_setup_data_link(&walk, 0);
    return walk.message;
}

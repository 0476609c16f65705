// The setup_data chain as a loader hands it over: the one bounded walker
// (setup_data_begin/next), the cut of a faulty chain, and the walk that
// looks for the EFI set-up data node's configuration table.
//
// Input: an e820 entry count and that many {u64 addr, u64 size} (they set
// where memory ends for the walker), a node count and that many nodes {u8
// next (an index into the nodes, or 0xff for the end, or 0xfe for the boot
// parameter page itself), u32 type, u32 len, u64 data}. Node i lies at
// 0x100000 + i * 0x10000 in a model of physical memory, in a block of 16 +
// min(len, 64) bytes (only the first 8 data bytes are ever read), with the
// boot parameter page lent to the model at its own address.
//
// The walk must end within SETUP_DATA_MAX_NODES + 1 steps, hand out only
// nodes below the end of memory and clear of the page, and after the cut a
// walk must end at a next of 0 with the same nodes (up to where a looping
// chain first came back).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kernel-image/core/boot-params.h"
#include "kernel-image/core/firmware-tables.h"
#include "kernel-image/core/setup-data.h"
#include "tests/fuzz/input-reader.h"
#include "tests/fuzz/physical-memory-model.h"

namespace {

constexpr uint64_t NODE_BASE = 0x100000, NODE_STRIDE = 0x10000;

using Reader = fuzz::InputReader;

std::vector<uint64_t> walk_all(const boot_params *params, setup_data_walk *walk) {
    std::vector<uint64_t> nodes;
    for (uint64_t node = setup_data_begin(walk, params); node; node = setup_data_next(walk)) {
        nodes.push_back(node);
        if (nodes.size() > SETUP_DATA_MAX_NODES) abort();
    }
    return nodes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 2048) return -1;
    Reader in{data, size};
    static boot_params params;
    params = {};
    fuzz::physical_reset();
    fuzz::physical_lend(&params, sizeof params);
    uint64_t page = (uint64_t)(uintptr_t)&params;

    uint8_t e820 = in.take<uint8_t>() % 9;
    for (uint8_t i = 0; i < e820; i++) {
        uint64_t addr = in.take<uint64_t>();
        params.e820_table[params.e820_entries++] = {addr, in.take<uint64_t>(), 1};
    }
    uint8_t count = in.take<uint8_t>() % 17;
    std::vector<uint8_t> next(count);
    for (uint8_t i = 0; i < count; i++) {
        next[i] = in.take<uint8_t>();
        uint32_t type = in.take<uint32_t>(), len = in.take<uint32_t>();
        uint64_t payload = in.take<uint64_t>();
        uint32_t held = len < 64 ? len : 64;
        std::vector<uint8_t> node(16 + held, 0);
        memcpy(&node[8], &type, 4);
        memcpy(&node[12], &len, 4);
        memcpy(&node[16], &payload, held < 8 ? held : 8);
        fuzz::physical_place(NODE_BASE + i * NODE_STRIDE, node.data(), node.size(), node.size());
    }
    auto address_of = [&](uint8_t link) -> uint64_t {
        if (link == 0xfe) return page;
        if (link >= count) return 0;
        return NODE_BASE + link * NODE_STRIDE;
    };
    for (uint8_t i = 0; i < count; i++) {
        uint64_t target = address_of(next[i]);
        memcpy(fuzz::physical_piece(NODE_BASE + i * NODE_STRIDE), &target, 8);
    }
    params.hdr.setup_data = count ? NODE_BASE : 0;

    setup_data_walk walk;
    std::vector<uint64_t> nodes = walk_all(&params, &walk);
    uint64_t memory_end = setup_data_memory_end(&params);
    for (uint64_t node : nodes) {
        uint32_t len;
        memcpy(&len, fuzz::physical_piece(node) + 12, 4);
        if (node + 16 + (uint64_t)len > memory_end || node + 16 + (uint64_t)len < node) abort();
        if (node < page + 4096 && node + 16 + len > page) abort();
    }
    if ((walk.stop == SETUP_DATA_CHAIN_END) != (walk.message == nullptr)) abort();

    // The EFI set-up data node's table, through the same walk.
    params.efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_64;
    params.efi_info.efi_systab = 0x7000000;
    uint64_t table;
    uint32_t entries;
    if (firmware_config_tables(&params, &table, &entries) != 0) abort();

    const char *message = cut_faulty_setup_data(&params);
    if ((message == nullptr) != (walk.stop == SETUP_DATA_CHAIN_END)) abort();
    setup_data_walk again;
    std::vector<uint64_t> kept = walk_all(&params, &again);
    if (again.stop != SETUP_DATA_CHAIN_END || kept.size() > nodes.size()) abort();
    for (size_t i = 0; i < kept.size(); i++)
        if (kept[i] != nodes[i]) abort();
    // A chain that loops keeps the nodes up to where it first came back.
    if (walk.stop != SETUP_DATA_TOO_MANY_NODES && kept.size() != nodes.size()) abort();
    fuzz::physical_reset();
    return 0;
}

// The one walker of the setup_data chain: a chain that loops, runs past the
// memory end or overlaps the boot parameter page ends before the first node
// that fails, and the cut leaves the sound part for every later walk.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel-image/core/setup-data.h"

namespace {

uint64_t address_of(const void *p) { return (uint64_t)(uintptr_t)p; }

// Nodes of 16 + len bytes laid out in one buffer, a boot parameter page
// apart from it, and the walk's results.
struct SetupDataChainTest : ::testing::Test {
    boot_params params{};
    std::vector<uint8_t> arena = std::vector<uint8_t>(0x10000);
    uint64_t page = address_of(&params);

    setup_data *node_at(size_t offset, uint32_t len, uint64_t next = 0) {
        auto *node = (setup_data *)(arena.data() + offset);
        node->next = next;
        node->type = 0x10;
        node->len = len;
        return node;
    }
    uint64_t arena_end() const { return address_of(arena.data()) + arena.size(); }

    struct result {
        std::vector<uint64_t> nodes;
        setup_data_stop stop;
        uint64_t link;
    };
    result walk(uint64_t memory_end) {
        result out;
        setup_data_walk w;
        for (uint64_t node = setup_data_first(&w, page, address_of(&params.hdr.setup_data), memory_end); node;
             node = setup_data_next(&w))
            out.nodes.push_back(node);
        out.stop = w.stop;
        out.link = w.link;
        EXPECT_EQ(w.message == nullptr, w.stop == SETUP_DATA_CHAIN_END);
        return out;
    }
};

TEST_F(SetupDataChainTest, SoundChainIsWalkedInOrderAndEndsOnItsZero) {
    setup_data *c = node_at(0x300, 0x20);
    setup_data *b = node_at(0x100, 0x40, address_of(c));
    setup_data *a = node_at(0x0, 0x10, address_of(b));
    params.hdr.setup_data = address_of(a);

    result r = walk(arena_end());
    EXPECT_EQ(r.nodes, (std::vector<uint64_t>{address_of(a), address_of(b), address_of(c)}));
    EXPECT_EQ(r.stop, SETUP_DATA_CHAIN_END);
    EXPECT_EQ(r.link, address_of(&c->next));  // where an append goes
}

TEST_F(SetupDataChainTest, EmptyChainEndsAtTheHead) {
    result r = walk(arena_end());
    EXPECT_TRUE(r.nodes.empty());
    EXPECT_EQ(r.stop, SETUP_DATA_CHAIN_END);
    EXPECT_EQ(r.link, address_of(&params.hdr.setup_data));
}

TEST_F(SetupDataChainTest, LoopsEndAfterTheNodeBound) {
    struct loop_case {
        const char *name;
        size_t length;  // nodes in the cycle
    };
    for (loop_case c :
         {loop_case{"node naming itself", 1}, loop_case{"two-node cycle", 2}, loop_case{"seven-node cycle", 7}}) {
        SCOPED_TRACE(c.name);
        std::vector<setup_data *> nodes;
        for (size_t i = 0; i < c.length; i++) nodes.push_back(node_at(i * 0x40, 8));
        for (size_t i = 0; i < c.length; i++) nodes[i]->next = address_of(nodes[(i + 1) % c.length]);
        params.hdr.setup_data = address_of(nodes[0]);

        result r = walk(arena_end());
        EXPECT_EQ(r.nodes.size(), SETUP_DATA_MAX_NODES);
        EXPECT_EQ(r.stop, SETUP_DATA_TOO_MANY_NODES);
        const setup_data *last = nodes[(SETUP_DATA_MAX_NODES - 1) % c.length];
        EXPECT_EQ(r.link, address_of(&last->next));
    }
}

TEST_F(SetupDataChainTest, LongestSoundChainPassesAndOneMoreNodeIsCut) {
    // SETUP_DATA_MAX_NODES + 1 distinct nodes of 16 bytes each.
    arena.assign((SETUP_DATA_MAX_NODES + 1) * sizeof(setup_data), 0);
    std::vector<setup_data *> nodes;
    for (uint32_t i = 0; i <= SETUP_DATA_MAX_NODES; i++) nodes.push_back(node_at(i * sizeof(setup_data), 0));
    for (uint32_t i = 0; i + 1 < SETUP_DATA_MAX_NODES; i++) nodes[i]->next = address_of(nodes[i + 1]);
    params.hdr.setup_data = address_of(nodes[0]);

    result r = walk(arena_end());
    EXPECT_EQ(r.nodes.size(), SETUP_DATA_MAX_NODES);
    EXPECT_EQ(r.stop, SETUP_DATA_CHAIN_END);

    nodes[SETUP_DATA_MAX_NODES - 1]->next = address_of(nodes[SETUP_DATA_MAX_NODES]);
    r = walk(arena_end());
    EXPECT_EQ(r.nodes.size(), SETUP_DATA_MAX_NODES);
    EXPECT_EQ(r.stop, SETUP_DATA_TOO_MANY_NODES);
    EXPECT_EQ(r.link, address_of(&nodes[SETUP_DATA_MAX_NODES - 1]->next));
}

TEST_F(SetupDataChainTest, NodesMustLieWhollyBelowTheMemoryEnd) {
    struct range_case {
        const char *name;
        size_t offset;      // of the second node in the arena
        uint32_t len;       // of the second node
        uint64_t end_less;  // memory end = arena end - this
        bool taken;
    };
    const size_t last = 0x10000 - 0x40;
    for (range_case c : {
             range_case{"node ending exactly at the memory end", last, 0x30, 0, true},
             range_case{"payload one byte past the end", last, 0x31, 0, false},
             range_case{"header straddling the end", last, 0, 0x38, false},
             range_case{"node starting at the end", last, 0, 0x40, false},
             range_case{"len that wraps the address space", last, 0xffffffff, 0, false},
         }) {
        SCOPED_TRACE(c.name);
        setup_data *second = node_at(c.offset, c.len);
        setup_data *first = node_at(0, 8, address_of(second));
        params.hdr.setup_data = address_of(first);

        result r = walk(arena_end() - c.end_less);
        EXPECT_EQ(r.nodes.size(), c.taken ? 2u : 1u);
        EXPECT_EQ(r.stop, c.taken ? SETUP_DATA_CHAIN_END : SETUP_DATA_OUTSIDE_MEMORY);
        if (!c.taken) EXPECT_EQ(r.link, address_of(&first->next));
    }
}

TEST_F(SetupDataChainTest, NodeNamedPastAnyPhysicalAddressIsRefusedUnread) {
    setup_data *first = node_at(0, 8, 0x5a5a5a5a5a5a5a5aull);  // bytes of another structure
    params.hdr.setup_data = address_of(first);
    result r = walk(~0ull);
    EXPECT_EQ(r.nodes.size(), 1u);
    EXPECT_EQ(r.stop, SETUP_DATA_OUTSIDE_MEMORY);

    params.hdr.setup_data = ~0ull - 8;  // the header itself would wrap
    r = walk(~0ull);
    EXPECT_TRUE(r.nodes.empty());
    EXPECT_EQ(r.stop, SETUP_DATA_OUTSIDE_MEMORY);
}

TEST_F(SetupDataChainTest, NodesBelowOrAboveThePageAreTakenOverlappingOnesAreNot) {
    // Loaders that allocate top-down place nodes below the page as often
    // as above it; only a node sharing bytes with the page is refused.
    arena.assign(0x4000, 0);
    page = address_of(arena.data()) + 0x1000;
    struct page_case {
        const char *name;
        size_t offset;
        uint32_t len;
        bool taken;
    };
    for (page_case c : {
             page_case{"node ending just before the page", 0x1000 - 0x20, 0x10, true},
             page_case{"node starting right after the page", 0x2000, 0x10, true},
             page_case{"payload reaching into the page", 0x1000 - 0x20, 0x11, false},
             page_case{"node inside the page", 0x1800, 0x10, false},
             page_case{"node on the page's last bytes", 0x2000 - 0x10, 0, false},
         }) {
        SCOPED_TRACE(c.name);
        setup_data *node = node_at(c.offset, c.len);
        params.hdr.setup_data = address_of(node);
        result r = walk(arena_end());
        EXPECT_EQ(r.nodes.size(), c.taken ? 1u : 0u);
        EXPECT_EQ(r.stop, c.taken ? SETUP_DATA_CHAIN_END : SETUP_DATA_ON_PARAMETER_PAGE);
    }
}

TEST(SetupDataMemoryEnd, HighestEndOfACompleteE820Table) {
    boot_params params{};
    EXPECT_EQ(setup_data_memory_end(&params), SETUP_DATA_ADDRESS_LIMIT);  // no table

    params.e820_table[0] = {0, 0x9fc00, E820_RAM};
    params.e820_table[1] = {0x100000000ull, 0x40000000, E820_RAM};
    params.e820_table[2] = {0xfeffc000, 0x4000, E820_RESERVED};
    params.e820_entries = 3;
    EXPECT_EQ(setup_data_memory_end(&params), 0x140000000ull);

    // A full table may go on in an extension node: no bound from it.
    params.e820_entries = E820_TABLE_ENTRIES;
    EXPECT_EQ(setup_data_memory_end(&params), SETUP_DATA_ADDRESS_LIMIT);

    // An entry that wraps or lies past any physical address says nothing.
    params.e820_entries = 3;
    params.e820_table[2] = {~0ull - 0xfff, 0x2000, E820_RESERVED};
    EXPECT_EQ(setup_data_memory_end(&params), SETUP_DATA_ADDRESS_LIMIT);
}

TEST(SetupDataCut, FaultyChainKeepsItsSoundPartAndSoundChainIsUntouched) {
    boot_params params{};
    std::vector<uint8_t> arena(0x200);
    auto *b = (setup_data *)(arena.data() + 0x100);
    auto *a = (setup_data *)arena.data();
    *a = {address_of(b), 1, 8};
    *b = {address_of(a), 2, 8};  // back to a: a loop
    params.hdr.setup_data = address_of(a);

    const char *message = cut_faulty_setup_data(&params);
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, "setup_data chain cut: it loops or holds too many nodes");
    EXPECT_EQ(params.hdr.setup_data, address_of(a));
    EXPECT_EQ(a->next, address_of(b));
    EXPECT_EQ(b->next, 0u);

    // Cut once, the chain is sound.
    EXPECT_EQ(cut_faulty_setup_data(&params), nullptr);
    EXPECT_EQ(b->next, 0u);

    // A first node past the memory the e820 table describes empties the chain.
    params.e820_table[0] = {0, 0x100000, E820_RAM};
    params.e820_entries = 1;
    params.hdr.setup_data = 0x200000;
    EXPECT_STREQ(cut_faulty_setup_data(&params), "setup_data chain cut: a node lies outside memory");
    EXPECT_EQ(params.hdr.setup_data, 0u);
}

}  // namespace

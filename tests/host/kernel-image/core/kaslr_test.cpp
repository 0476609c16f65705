// The boot-protocol path's choice of the kernel's addresses: the command-line
// words that limit it, the avoid list, the e820 and EFI-map walks with
// setup_data and indirect nodes, the 1 GiB carving, the slot-area cap and the
// messages. Chosen addresses are checked against a brute-force enumeration.
#include <cstring>
#include <set>
#include <vector>

#include "boot-page-fixture.h"
#include "halt-seam.h"
#include "kernel-image/core/acpi.h"
#include "kernel-image/core/heap.h"
#include "kernel-image/core/kaslr-state.h"
#include "kernel-image/core/kaslr.h"
#include "kernel-image/core/paging-switch.h"

namespace {

// M and G are 64-bit, so products such as 64 * G or 119 * 256 * M do not overflow an int.
constexpr uint64_t M = 1ull << 20, G = 1ull << 30;
constexpr uint32_t LEAF1_ECX_RDRAND = 1u << 30;
constexpr uint64_t MORE_RELIABLE = 1ull << 16, SPECIFIC_PURPOSE = 1ull << 18;

// Laid out member for member like a UEFI memory descriptor, because the vector's raw bytes are
// what the code under test reads through the boot parameters. The pad keeps the 64-bit members
// aligned after the 32-bit type.
struct efi_descriptor {
    uint32_t type, pad;
    uint64_t physical_start, virtual_start, pages, attribute;
};
// add_efi() publishes this size as the map's stride, so a change in layout has to fail here rather
// than shift every descriptor after the first.
static_assert(sizeof(efi_descriptor) == 40);

struct Range {
    uint64_t start, size;
};

// Shared state of the tests. A test fills params (and efi_map), sets a command line, calls pick()
// and then reads the global kaslr tables plus output and virt. The defaults put the image at 16
// MiB and ask for 68 MiB (0x4400000), while init_size is 80 MiB, so the range in use now is longer
// than the range looked for.
struct KaslrTest : BootPageTest {
    std::vector<efi_descriptor> efi_map;
    uint64_t input = 0x1000000, output = 0x1000000, needed = 0x4400000, virt = 0x1000000;

    // The heap and the paging geometry are globals that tests change, so each test starts from
    // known values. The heap has to be set up because pick_kernel_addresses() takes its copy of
    // the command line from it.
    void SetUp() override {
        BootPageTest::SetUp();
        boot_heap = {};
        boot_heap_setup();
        paging_geometry = {0, 39, 1};
        opt_efi_nosoftreserve = false;
        params.hdr.init_size = 0x5000000;
        // RDRAND answers with a value the tests choose.
        host_cpu_set_leaf(0, 0, {1, 0, 0, 0});
        // Leaf 0 above reports leaf 1 as the highest leaf, and this one advertises RDRAND. Without
        // the bit the value set in pick() would not be the source of randomness.
        host_cpu_set_leaf(1, 0, {0, 0, LEAF1_ECX_RDRAND, 0});
    }
    void TearDown() override {
        paging_geometry = {0, 39, 1};
        opt_efi_nosoftreserve = false;
        BootPageTest::TearDown();
    }
    // Entries are appended and no bound is checked; the largest test adds 120. A loop that wants a
    // fresh table has to zero e820_entries or the whole of params itself.
    void add_e820(uint64_t addr, uint64_t size, uint32_t type = 1) {
        params.e820_table[params.e820_entries++] = {addr, size, type};
    }
    void add_efi(uint32_t type, uint64_t start, uint64_t size, uint64_t attribute = 0) {
        // The size is cut down to whole 4 KiB pages, so a size of 0 gives a descriptor with no
        // pages, which a test can then patch in place.
        efi_map.push_back({type, 0, start, 0, size / 4096, attribute});
        // push_back may move the vector's storage, so the address and the size are published again
        // on every call. Clearing efi_map alone leaves params naming the old buffer; a test that
        // returns to e820 has to clear efi_info too.
        uint64_t map = address_of(efi_map.data());
        params.efi_info.efi_loader_signature = 0x34364c45;  // "EL64"
        params.efi_info.efi_memmap = (uint32_t)map;
        params.efi_info.efi_memmap_hi = (uint32_t)(map >> 32);
        params.efi_info.efi_memdesc_size = sizeof(efi_descriptor);
        params.efi_info.efi_memmap_size = (uint32_t)(efi_map.size() * sizeof(efi_descriptor));
    }
    // Runs one choice from a clean start: features and both addresses are put back, so that a
    // second pick in a test does not begin from the first one's result. input and needed stay as
    // the test left them.
    void pick(uint64_t random = 0) {
        host_cpu.rdrand_value = random;
        cpu_features = {};
        output = 0x1000000;
        virt = 0x1000000;
        pick_kernel_addresses(input, &output, needed, &virt);
    }
    // Avoid-list entry 0 for the output that pick() passes in.
    Range compressed_range() const { return {input, 0x1000000 + params.hdr.init_size - input}; }
    // Every start that the areas stand for, in table order.
    std::vector<uint64_t> area_slots() const {
        // Expands each area into its starts, 2 MiB apart: an area at 512 MiB with 3 slots gives
        // 512, 514 and 516 MiB. The result can be compared directly with valid_slots().
        std::vector<uint64_t> slots;
        for (int i = 0; i < kaslr.area_count; i++)
            for (uint64_t n = 0; n < kaslr.areas[i].slot_count; n++)
                slots.push_back(kaslr.areas[i].address + n * KASLR_SLOT_SIZE);
        return slots;
    }
};

// ---- brute force -------------------------------------------------------------

bool overlaps(const Range &r, uint64_t start, uint64_t end) { return r.start < end && r.start + r.size > start; }

// Every 2 MiB-aligned start of `needed` bytes inside one of `usable`, within
// [minimum, limit], touching none of `reserved`.
std::set<uint64_t> valid_slots(const std::vector<Range> &usable, const std::vector<Range> &reserved, uint64_t minimum,
                               uint64_t limit, uint64_t needed) {
    // A set, so a start reachable through two usable ranges counts once.
    std::set<uint64_t> slots;
    for (const Range &u : usable) {
        // The first candidate is rounded up, so a region from 1 MiB starts at 2 MiB. The end test
        // allows equality: a 68 MiB region at 512 MiB yields the start 512 MiB and nothing else,
        // since 514 + 68 passes its end.
        for (uint64_t a = (u.start + 0x1fffff) & ~0x1fffffull; a + needed <= u.start + u.size; a += 0x200000) {
            if (a < minimum || a + needed > limit) continue;
            bool clear = true;
            // An absent range given as {0, 0} rules nothing out, because overlaps() then asks for
            // 0 > start, which is false.
            for (const Range &r : reserved)
                if (overlaps(r, a, a + needed)) clear = false;
            if (clear) slots.insert(a);
        }
    }
    return slots;
}

// One memory layout with its command line. The limit is what the line should lead to, written out
// by hand so that the brute force does not depend on the parser being tested.
struct MapCase {
    const char *name;
    std::vector<e820_entry> e820;
    const char *line;
    uint64_t initrd_start, initrd_size;
    std::vector<Range> reserved;  // besides the avoid list's entries for input and the initrd
    uint64_t limit;
};

TEST_F(KaslrTest, ChosenSlotsAvoidWhatTheBootStillNeeds) {
    // The last row leaves a gap of one image: the range in use ends at 16 + 80 = 96 MiB and the
    // initrd starts at 96 + 68 = 164 MiB, so 96 MiB is a valid start but 98 MiB is not. An
    // off-by-one at either edge loses or adds a slot.
    const MapCase cases[] = {
        {"one region", {{0, 0x9fc00, 1}, {0x100000, 2 * G, 1}}, "quiet", 0, 0, {}, 1ull << 46},
        {"an initrd in the middle", {{0x100000, 2 * G, 1}}, "quiet", 300 * M + 4096, 33 * M, {}, 1ull << 46},
        {"memmap regions",
         {{0x100000, 3 * G, 1}},
         "memmap=64M$0x20000000 memmap=100M#1G,1M!0x50000000",
         0,
         0,
         {{0x20000000, 64 * M}, {G, 100 * M}, {0x50000000, M}},
         1ull << 46},
        {"mem= cuts the top", {{0x100000, 3 * G, 1}}, "mem=1500M", 0, 0, {}, 1500 * M},
        {"memmap= without a start cuts the top", {{0x100000, 3 * G, 1}}, "memmap=700M", 0, 0, {}, 700 * M},
        {"reserved and odd regions",
         {{0x100000, 200 * M, 1}, {201 * M, 50 * M, 2}, {251 * M + 12345, 300 * M, 1}, {2 * G, 68 * M, 1}},
         "quiet",
         0,
         0,
         {},
         1ull << 46},
        {"a region exactly the image long", {{512 * M, 0x4400000, 1}}, "quiet", 0, 0, {}, 1ull << 46},
        {"a gap exactly the image long before the initrd",
         {{0x100000, G, 1}},
         "quiet",
         96 * M + 0x4400000,
         10 * M,
         {},
         1ull << 46},
    };
    for (const MapCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous row's e820 entries and initrd, and init_size with them. That one has
        // to be set again at once, since the avoided range and compressed_range() are both
        // computed from it.
        params = {};
        params.hdr.init_size = 0x5000000;
        for (const e820_entry &e : c.e820) add_e820(e.addr, e.size, e.type);
        set_command_line(c.line);
        params.hdr.ramdisk_image = (uint32_t)c.initrd_start;
        params.hdr.ramdisk_size = (uint32_t)c.initrd_size;

        std::vector<Range> usable, reserved = c.reserved;
        // Only type 1 is RAM. The type 2 entry in the "odd regions" row must not contribute, nor
        // join its neighbours into one region.
        for (const e820_entry &e : c.e820)
            if (e.type == 1) usable.push_back({e.addr, e.size});
        reserved.push_back(compressed_range());
        reserved.push_back({c.initrd_start, c.initrd_size});
        // The lower bound of 16 MiB equals the output address that pick() passes in.
        std::set<uint64_t> expected = valid_slots(usable, reserved, 16 * M, c.limit, needed);
        ASSERT_FALSE(expected.empty());

        // The values include both ends of the 64-bit range and the top bit alone, where a wrong
        // reduction to a slot index would most likely leave the table.
        for (uint64_t random : {0ull, 1ull, 0x123456789ull, ~0ull, 0x8000000000000000ull}) {
            pick(random);
            std::vector<uint64_t> slots = area_slots();
            EXPECT_EQ(std::set<uint64_t>(slots.begin(), slots.end()), expected);
            // The set comparison above says nothing about counts. This ties slot_total, the
            // running sum, to the slots the areas really hold.
            EXPECT_EQ(slots.size(), kaslr.slot_total);
            EXPECT_EQ(expected.count(output), 1u) << std::hex << output;
        }
    }
}

TEST_F(KaslrTest, SetupDataAndIndirectNodesAreAvoided) {
    add_e820(0x100000, 4 * G);
    set_command_line("quiet");
    // Nodes in low memory; a node's own range includes its data.
    uint8_t *direct = host_low_memory + 0x80000, *indirect = host_low_memory + 0x90000,
            *nested = host_low_memory + 0xa0000;
    // A node is the next node's address (8 bytes), a type (4) and a length (4), with the data from
    // offset 16. Links hold addresses in the low-memory model, so 0x90000 names the indirect node
    // and a link of 0 ends the list.
    put<uint64_t>(direct, 0x90000);
    put<uint32_t>(direct + 8, 1);
    put<uint32_t>(direct + 12, 0x3000000);  // reaches to 0x3080010
    put<uint64_t>(indirect, 0xa0000);
    // This type marks an indirect node. Its 24 bytes of data are a second header: type at 16,
    // length at 24 and address at 32. Here that names 8 MiB at 0x90000000, to be avoided besides
    // the node itself.
    put<uint32_t>(indirect + 8, 0x80000000);
    put<uint32_t>(indirect + 12, 24);
    put<uint32_t>(indirect + 16, 1);
    put<uint64_t>(indirect + 24, 0x800000);
    put<uint64_t>(indirect + 32, 0x90000000);
    put<uint64_t>(nested, 0);
    put<uint32_t>(nested + 8, 0x80000000);
    put<uint32_t>(nested + 12, 24);
    put<uint32_t>(nested + 16, 0x80000000);  // an indirect node naming another: its data is not avoided
    put<uint64_t>(nested + 24, 0x800000);
    put<uint64_t>(nested + 32, 0xa0000000);
    params.hdr.setup_data = 0x80000;

    std::vector<Range> reserved = {
        compressed_range(), {0x80000, 16 + 0x3000000}, {0x90000, 16 + 24}, {0x90000000, 0x800000}, {0xa0000, 16 + 24}};
    std::set<uint64_t> expected = valid_slots({{0x100000, 4 * G}}, reserved, 16 * M, 1ull << 46, needed);
    pick(42);
    std::vector<uint64_t> slots = area_slots();
    EXPECT_EQ(std::set<uint64_t>(slots.begin(), slots.end()), expected);
    // The slot runs from 0x9e000000 to 0xa2400000, across the nested node's 8 MiB at 0xa0000000.
    // It would be missing had that range been avoided.
    EXPECT_EQ(expected.count(0xa0000000 - 0x2000000), 1u) << "the nested node's data is free";
}

TEST_F(KaslrTest, ImmovableRangesConfineTheSlots) {
    // An SRAT found through acpi_rsdp= in the low-memory model.
    uint8_t *rsdp = host_low_memory + 0xe0000, *rsdt = host_low_memory + 0x10000, *srat = host_low_memory + 0x11000;
    std::memcpy(rsdp, "RSD PTR ", 8);
    // Offset 16 of the RSDP holds the 32-bit address of the RSDT.
    put<uint32_t>(rsdp + 16, 0x10000);
    std::memcpy(rsdt, "RSDT", 4);
    // 36 bytes of table header plus one 4-byte entry, which is the address of the SRAT written
    // next.
    put<uint32_t>(rsdt + 4, 40);
    put<uint32_t>(rsdt + 36, 0x11000);
    std::memcpy(srat, "SRAT", 4);
    // The SRAT's affinity entries begin at 48, after the 36-byte header and 12 reserved bytes; two
    // memory entries of 40 bytes bring the length to 128.
    put<uint32_t>(srat + 4, 48 + 2 * 40);
    const Range fixed[2] = {{0, G}, {3 * G, G}};
    for (int i = 0; i < 2; i++) {
        uint8_t *sub = srat + 48 + 40 * i;
        // Type 1 is a memory affinity entry; the base address is at offset 8 of it and the length
        // at 16.
        sub[0] = 1;
        sub[1] = 40;
        put<uint64_t>(sub + 8, fixed[i].start);
        put<uint64_t>(sub + 16, fixed[i].size);
    }
    add_e820(0x100000, 6 * G);
    set_command_line("acpi_rsdp=0xe0000");
    std::vector<Range> reserved = {compressed_range()};
    // The RAM region is expected to be cut to its intersections with the two fixed ranges: from 1
    // MiB up to 1 GiB, and from 3 to 4 GiB. A slot that straddles one of those edges is not valid,
    // although the RAM itself goes on.
    std::set<uint64_t> expected = valid_slots({{0x100000, G - 0x100000}, {3 * G, G}}, reserved, 16 * M, 1ull << 46,
                                              needed);
    pick(7);
    EXPECT_EQ(kaslr.immovable_count, 2);
    std::vector<uint64_t> slots = area_slots();
    EXPECT_EQ(std::set<uint64_t>(slots.begin(), slots.end()), expected);
}

// Type 7 is conventional memory and 15 unaccepted memory; the types 4 and 1 stand for memory that
// is not free. In the second case the type 1 range is more reliable and larger than the 100 MiB
// one, yet must not be used.
TEST_F(KaslrTest, EfiMapRules) {
    struct Case {
        const char *name;
        bool nosoftreserve;
        std::vector<efi_descriptor> map;
        std::vector<Range> usable;
    } cases[] = {
        {"conventional and unaccepted memory",
         false,
         {{7, 0, 0x100000, 0, (G - 0x100000) / 4096, 0}, {4, 0, G, 0, G / 4096, 0}, {15, 0, 2 * G, 0, G / 4096, 0}},
         {{0x100000, G - 0x100000}, {2 * G, G}}},
        {"only more-reliable memory when there is some",
         false,
         {{7, 0, 0x100000, 0, (G - 0x100000) / 4096, 0},
          {7, 0, 2 * G, 0, (100 * M) / 4096, MORE_RELIABLE},
          {1, 0, 3 * G, 0, G / 4096, MORE_RELIABLE}},
         {{2 * G, 100 * M}}},
        {"soft-reserved memory is left out",
         false,
         {{7, 0, G, 0, G / 4096, SPECIFIC_PURPOSE}, {7, 0, 2 * G, 0, G / 4096, 0}},
         {{2 * G, G}}},
        {"unless efi=nosoftreserve",
         true,
         {{7, 0, G, 0, G / 4096, SPECIFIC_PURPOSE}, {7, 0, 2 * G, 0, G / 4096, 0}},
         {{G, G}, {2 * G, G}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the cases would add up in one map.
        efi_map.clear();
        for (const efi_descriptor &d : c.map) add_efi(d.type, d.physical_start, d.pages * 4096, d.attribute);
        // The entry covers everything up to 64 GiB, so a walk that fell back to e820 would find
        // slots outside the expected set and fail the comparison. Repeating it in each case does
        // no harm for the same reason.
        add_e820(0, 64 * G);  // the e820 table is not read on EFI
        opt_efi_nosoftreserve = c.nosoftreserve;
        set_command_line("quiet");
        std::vector<Range> reserved = {compressed_range()};
        std::set<uint64_t> expected = valid_slots(c.usable, reserved, 16 * M, 1ull << 46, needed);
        pick(99);
        std::vector<uint64_t> slots = area_slots();
        EXPECT_EQ(std::set<uint64_t>(slots.begin(), slots.end()), expected);
        EXPECT_EQ(expected.count(output), 1u);
    }
}

TEST_F(KaslrTest, ThirtyTwoBitFirmwareMapAndAnEmptyDescriptorSize) {
    add_efi(7, 2 * G, G);
    // Set after add_efi(), which writes the 64-bit signature. There is no e820 entry here, so an
    // output of 2 GiB or more can only come from the EFI map.
    params.efi_info.efi_loader_signature = 0x32334c45;  // "EL32"
    set_command_line("quiet");
    pick(3);
    EXPECT_GE(output, 2 * G);
    // With no stride the map holds no countable descriptors. The expected result is an empty area
    // table and an unchanged output, not a division by zero.
    params.efi_info.efi_memdesc_size = 0;
    pick(3);
    EXPECT_EQ(kaslr.area_count, 0);
    EXPECT_EQ(output, 0x1000000u);
}

TEST_F(KaslrTest, RangesThatRunPastTheTopOfTheAddressSpace) {
    // One RAM entry at the very top: its 2 MiB round-up once wrapped to 0,
    // and the walk chose addresses far outside RAM. Neither it nor an EFI
    // descriptor whose size overflows yields a slot.
    add_e820(0xfffffffffff00000, 0x10000000);
    set_command_line("quiet");
    pick(5);
    EXPECT_EQ(kaslr.area_count, 0);
    EXPECT_EQ(output, 0x1000000u);

    params.e820_entries = 0;
    add_efi(7, 0xffffffffffe00000, 0);
    // Patched in afterwards because add_efi() takes bytes: 2^60 pages are 2^72 bytes, which no
    // 64-bit size can express. Multiplied out in 64 bits the size becomes 0. The element is
    // changed in place, so the published address still holds.
    efi_map.back().pages = 1ull << 60;
    pick(5);
    EXPECT_EQ(kaslr.area_count, 0);
    EXPECT_EQ(output, 0x1000000u);

    // An avoided range that runs past 2^64 is avoided up to the top, not
    // dropped: the initrd from 3 GiB on leaves only the RAM below it.
    efi_map.clear();
    params.efi_info = {};
    add_e820(0x100000, 4 * G);
    // Both size halves are all ones, so the initrd's size is 2^64 - 1. Added to 3 GiB that wraps
    // to 0xbfffffff, an end below the start, and a plain overlap test would then find no conflict.
    params.hdr.ramdisk_image = (uint32_t)(3 * G);
    params.hdr.ramdisk_size = 0xffffffff;
    params.ext_ramdisk_size = 0xffffffff;
    pick(5);
    // Guards the loop below, which would pass without checking anything if no area had been
    // recorded.
    ASSERT_GT(kaslr.area_count, 0);
    for (uint64_t slot : area_slots()) EXPECT_LE(slot + needed, 3 * G) << slot;
}

TEST_F(KaslrTest, MalformedMapsAndNodesAreNotReadPast) {
    // A descriptor size smaller than a descriptor's members: no descriptors
    // (they were read past the map's end).
    add_efi(7, 2 * G, G);
    // By division 48 / 24 would give two descriptors, and the second would need bytes 24 to 64 of
    // a 48-byte map.
    params.efi_info.efi_memdesc_size = 24;
    params.efi_info.efi_memmap_size = 48;
    set_command_line("quiet");
    pick(3);
    EXPECT_EQ(kaslr.area_count, 0);

    // An indirect node too short for its payload names no data: nothing past
    // its len bytes is read, and its own bytes are still avoided.
    efi_map.clear();
    params.efi_info = {};
    add_e820(0x100000, 4 * G);
    uint8_t *node = host_low_memory + 0x80000;
    put<uint64_t>(node, 0);
    put<uint32_t>(node + 8, 0x80000000);
    // The indirect payload takes 24 bytes, so with a length of 8 its length and address fields lie
    // outside the node.
    put<uint32_t>(node + 12, 8);
    put<uint32_t>(node + 16, 1);
    // What follows the node is not a payload: were it read, 2-3 GiB would
    // be avoided.
    put<uint64_t>(node + 24, G);
    put<uint64_t>(node + 32, 2 * G);
    params.hdr.setup_data = 0x80000;
    pick(3);
    // Only the header and the 8 bytes of data are expected to be avoided, besides the image.
    std::set<uint64_t> expected = valid_slots({{0x100000, 4 * G}}, {compressed_range(), {0x80000, 16 + 8}}, 16 * M,
                                              1ull << 46, needed);
    std::vector<uint64_t> slots = area_slots();
    EXPECT_EQ(std::set<uint64_t>(slots.begin(), slots.end()), expected);
}

// ---- command-line words ------------------------------------------------------

struct OptionCase {
    const char *line;
    std::vector<memory_range> regions;
    uint64_t limit;
    bool overflow;
};

TEST_F(KaslrTest, CommandLineWords) {
    // The limit when no word lowers it, with the four-level geometry from SetUp().
    const uint64_t none = 1ull << 46;
    // Four regions fit. A fifth in the same word sets the overflow flag, but when it comes in a
    // later word it is dropped and the flag stays clear. A start of 0 makes the size a limit, as
    // in "64M$0". A bare mem=0 and "--" both end the parse, so the words after them have no
    // effect.
    const OptionCase cases[] = {
        {"memmap=64M$0x100000000", {{4 * G, 64 * M}}, none, false},
        {"memmap=2G", {}, 2 * G, false},
        {"memmap=1G@0x100000000", {}, none, false},
        {"memmap=64M#16M,32M!0x8000000", {{16 * M, 64 * M}, {0x8000000, 32 * M}}, none, false},
        {"memmap=64M$0", {}, 64 * M, false},
        {"memmap=3G%0x100000000", {}, 3 * G, false},
        {"memmap=1G$4G,1G$5G,1G$6G,1G$7G,1G$8G", {{4 * G, G}, {5 * G, G}, {6 * G, G}, {7 * G, G}}, none, true},
        {"memmap=1G$4G,1G$5G,1G$6G,1G$7G", {{4 * G, G}, {5 * G, G}, {6 * G, G}, {7 * G, G}}, none, false},
        {"memmap=1G$4G,1G$5G memmap=1G$6G,1G$7G memmap=1G$8G",
         {{4 * G, G}, {5 * G, G}, {6 * G, G}, {7 * G, G}},
         none,
         false},
        {"memmap=exactmap,64M$4G", {}, none, false},
        {"memmap=64M$4G,exactmap,64M$5G", {{4 * G, 64 * M}}, none, false},
        {"memmap=junk memmap=,1G", {}, none, false},
        {"memmap=0", {}, none, false},
        {"mem=1G mem=2G", {}, G, false},
        {"mem=nopentium mem=3G", {}, 3 * G, false},
        {"mem=0 memmap=64M$4G mem=1G", {}, none, false},
        {"quiet -- memmap=64M$4G", {}, none, false},
        {"memmap mem memmap=64M$4G", {{4 * G, 64 * M}}, none, false},
        {"\"memmap=64M$4G\"", {{4 * G, 64 * M}}, none, false},
    };
    for (const OptionCase &c : cases) {
        SCOPED_TRACE(c.line);
        set_command_line(c.line);
        pick();
        // Stops the case here on a wrong count, before entries that may not have been filled are
        // compared.
        ASSERT_EQ(kaslr.memmap_regions, (int)c.regions.size());
        for (size_t i = 0; i < c.regions.size(); i++) {
            // Entries 0 to 3 are fixed: image, initrd, command line and boot parameters. The
            // memmap= regions follow from index 4.
            EXPECT_EQ(kaslr.avoid[4 + i].start, c.regions[i].start) << i;
            EXPECT_EQ(kaslr.avoid[4 + i].size, c.regions[i].size) << i;
        }
        EXPECT_EQ(kaslr.memory_limit, c.limit);
        EXPECT_EQ(kaslr.memmap_overflow, c.overflow);
        EXPECT_EQ(std::string(command_line), c.line) << "the line itself is not cut";
    }
}

TEST_F(KaslrTest, HugePageWords) {
    const struct {
        const char *line;
        uint64_t keep;
        bool warned;
    } cases[] = {
        {"hugepagesz=1G hugepages=2", 2, false},
        {"hugepages=2 hugepagesz=1G", 0, false},
        {"hugepagesz=1G hugepagesz=2M hugepages=3", 0, false},
        {"hugepagesz=1G default_hugepages=3 hugepages_x=4", 0, false},
        {"hugepagesz=1G hugepagesz=1G hugepages=0x10", 16, true},
        {"hugepagesz=1024M hugepages=1", 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The transmitted text builds up over the cases, and a warning left from an earlier row
        // would be found again.
        hw.uart.transmitted.clear();
        set_command_line(c.line);
        pick();
        EXPECT_EQ(kaslr.huge_pages_to_keep, c.keep);
        EXPECT_EQ(printed().find("Repeatedly set hugeTLB page size of 1G!\n") != std::string::npos, c.warned);
    }
}

// Calls record_slot_area() directly, with the region and the image size. It adds to the global
// tables and lowers huge_pages_to_keep, hence the reset before each part.
TEST_F(KaslrTest, OneGiBPagesAreCarvedOut) {
    kaslr = {};
    kaslr.huge_pages_to_keep = 2;
    // The region is 512 MiB to 6 GiB and the first two whole pages in it are 1 to 3 GiB. That
    // leaves 512 MiB below, with (512 - 64) / 2 + 1 = 225 slots, and 3 GiB above, with (3072 - 64)
    // / 2 + 1 = 1505.
    record_slot_area({512 * M, 6 * G - 512 * M}, 64 * M);
    ASSERT_EQ(kaslr.area_count, 2);
    EXPECT_EQ(kaslr.areas[0].address, 512 * M);
    EXPECT_EQ(kaslr.areas[0].slot_count, 225u);
    EXPECT_EQ(kaslr.areas[1].address, 3 * G);
    EXPECT_EQ(kaslr.areas[1].slot_count, 1505u);
    EXPECT_EQ(kaslr.huge_pages_to_keep, 0u);
    EXPECT_EQ(kaslr.slot_total, 225u + 1505u);

    // Fewer whole pages than asked for: all are kept, the rest is asked of the next region.
    kaslr = {};
    kaslr.huge_pages_to_keep = 5;
    // The region starts on a page boundary, so nothing is left below. Three pages are kept, two
    // are still wanted, and the 64 MiB at 4 GiB hold exactly one image.
    record_slot_area({G, 3 * G + 64 * M}, 64 * M);
    ASSERT_EQ(kaslr.area_count, 1);
    EXPECT_EQ(kaslr.areas[0].address, 4 * G);
    EXPECT_EQ(kaslr.areas[0].slot_count, 1u);
    EXPECT_EQ(kaslr.huge_pages_to_keep, 2u);

    // No whole page inside: the region as it is.
    kaslr = {};
    kaslr.huge_pages_to_keep = 1;
    // The region ends at 1 GiB + 902 MiB, short of the next boundary, so no page is taken and the
    // count stays at 1.
    record_slot_area({G + 2 * M, 900 * M}, 64 * M);
    ASSERT_EQ(kaslr.area_count, 1);
    EXPECT_EQ(kaslr.areas[0].slot_count, (900u - 64) / 2 + 1);
    EXPECT_EQ(kaslr.huge_pages_to_keep, 1u);
}

TEST_F(KaslrTest, HugePagesThroughTheWholeWalk) {
    add_e820(512 * M, 6 * G - 512 * M);
    needed = 64 * M;
    set_command_line("hugepagesz=1G hugepages=2");
    pick(5);
    std::vector<uint64_t> slots = area_slots();
    // A slot has to end by 1 GiB or start at 3 GiB or later. The image's own range, 16 to 96 MiB,
    // lies below this RAM and cuts nothing, so the totals equal those of the direct call.
    for (uint64_t s : slots) EXPECT_FALSE(s + needed > G && s < 3 * G) << std::hex << s;
    EXPECT_EQ(slots.size(), 225u + 1505u);
}

TEST_F(KaslrTest, AtMostOneHundredAreas) {
    // Each region is large enough for the image and separated from the next, so each would need an
    // area of its own. The table keeps the first 100 in walk order and the other 20 are dropped.
    for (int i = 0; i < 120; i++) add_e820(G + i * 256 * M, 128 * M);
    set_command_line("quiet");
    pick(1);
    EXPECT_EQ(kaslr.area_count, 100);
    EXPECT_EQ(kaslr.areas[99].address, G + 99 * 256 * M);
}

TEST_F(KaslrTest, FiveLevelPagingRaisesTheLimit) {
    // Five-level geometry: the top level shifts by 48 and the fourth level has 512 entries. The
    // limit rises from 2^46 to 2^52.
    paging_geometry = {1, 48, 512};
    set_command_line("quiet");
    pick();
    EXPECT_EQ(kaslr.memory_limit, 1ull << 52);
}

// ---- outcomes and messages -------------------------------------------------------

TEST_F(KaslrTest, NokaslrLeavesBothAddresses) {
    add_e820(0x100000, 4 * G);
    set_command_line("quiet nokaslr");
    // Calls the function directly because pick() would reset output. The value differs from the
    // default, so a write of either default would show.
    output = 0x3000000;
    virt = 0x1000000;
    pick_kernel_addresses(input, &output, needed, &virt);
    EXPECT_EQ(output, 0x3000000u);
    EXPECT_EQ(virt, 0x1000000u);
    // Bit 1 of loadflags tells the kernel that KASLR is active; with nokaslr it has to stay clear.
    EXPECT_EQ(params.hdr.loadflags & 2, 0);
    EXPECT_EQ(printed(), "\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n");
}

TEST_F(KaslrTest, NoSuitableRegion) {
    // Only the first case reaches the walk and rejects its empty result, so it alone prints two
    // messages. The other two give up before it: five regions overflow the list, and 80 MiB is
    // less than the minimum of 16 plus the image's 68.
    struct Case {
        const char *name;
        const char *line;
        const char *printed;
    } cases[] = {
        {"no RAM at all", "quiet",
         "\n\nInvalid physical address chosen!\n\n\n\n\nPhysical KASLR disabled: no suitable memory region!\n\n"},
        {"too many memmap= regions", "memmap=1M$4G,1M$5G,1M$6G,1M$7G,1M$8G",
         "\n\nPhysical KASLR disabled: no suitable memory region!\n\n"},
        {"a limit below the minimum and the image", "mem=80M",
         "\n\nPhysical KASLR disabled: no suitable memory region!\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        params.e820_entries = 0;
        if (std::string(c.name) != "no RAM at all") add_e820(0x100000, 4 * G);
        set_command_line(c.line);
        hw.uart.transmitted.clear();
        pick(1234);
        EXPECT_EQ(output, 0x1000000u) << "the kernel stays where it is";
        EXPECT_EQ(printed(), c.printed);
        // The flag is set even though no physical address was found; the failure concerns only the
        // physical choice.
        EXPECT_NE(params.hdr.loadflags & 2, 0);
    }
}

TEST_F(KaslrTest, AvoidListWithAndWithoutCommandLine) {
    add_e820(0x100000, 4 * G);
    params.hdr.ramdisk_image = 0x30000000;
    // The upper half of the initrd's address, which together with the lower half gives
    // 0x130000000.
    params.ext_ramdisk_image = 1;
    params.hdr.ramdisk_size = 0x100000;
    params.ext_ramdisk_size = 0;
    pick();
    EXPECT_EQ(kaslr.avoid[1].start, 0x130000000u);
    EXPECT_EQ(kaslr.avoid[1].size, 0x100000u);
    EXPECT_EQ(kaslr.avoid[2].start, 0u) << "no command line";
    EXPECT_EQ(kaslr.avoid[2].size, 0u);
    EXPECT_EQ(kaslr.avoid[3].start, address_of(&params));
    EXPECT_EQ(kaslr.avoid[3].size, 4096u);
    EXPECT_EQ(kaslr.avoid[0].start, input);
    EXPECT_EQ(kaslr.avoid[0].size, 0x1000000u + 0x5000000u - input);
    // The image's present range is on the avoid list, so no slot can start at 16 MiB and any
    // successful choice moves the kernel.
    EXPECT_NE(output, 0x1000000u);

    set_command_line(std::string(3000, 'x'));
    pick();
    EXPECT_EQ(kaslr.avoid[2].start, address_of(command_line.c_str()));
    EXPECT_EQ(kaslr.avoid[2].size, 2048u) << "bounded to 2047 bytes and the NUL";
}

TEST_F(KaslrTest, VirtualOffsetStaysInsideTheMapping) {
    add_e820(0x100000, 4 * G);
    set_command_line("quiet");
    std::set<uint64_t> seen;
    for (uint64_t random = 0; random < 40; random++) {
        // The odd multiplier keeps the 40 values distinct and spreads them over high and low bits,
        // where the plain counter would vary only the lowest.
        pick(random * 0x9e3779b97f4a7c15ull);
        EXPECT_EQ(virt % 0x200000, 0u);
        EXPECT_GE(virt, 0x1000000u);
        // The end of the image may touch 1 GiB but not pass it; with 68 MiB needed the starts run
        // from 16 to 956 MiB.
        EXPECT_LE(virt + needed, 0x40000000u);
        seen.insert(virt);
    }
    EXPECT_GT(seen.size(), 10u);
    // 0x1000000 + 0x3f000000 is exactly 0x40000000, so the lowest start is also the highest and
    // the random value must not matter.
    needed = 0x3f000000;  // exactly one choice
    add_e820(0, 0);
    pick(77);
    EXPECT_EQ(virt, 0x1000000u);
}

TEST_F(KaslrTest, NoHeapForTheCopyIsFatal) {
    set_command_line("quiet");
    boot_heap.end = boot_heap.start;  // nothing left
    EXPECT_TRUE(halts([&] { pick(); }));
    EXPECT_EQ(printed(), "\n\nFailed to allocate space for tmp_cmdline\n\n -- System halted");
}

TEST_F(KaslrTest, TheCopyIsReleased) {
    // A line with a region to parse, so that the copy is really used before the heap's count of
    // live blocks is checked.
    set_command_line("memmap=64M$4G");
    pick();
    EXPECT_EQ(boot_heap.live_count, 0);
}

}  // namespace

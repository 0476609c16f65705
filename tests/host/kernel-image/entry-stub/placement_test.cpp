// Page allocation under a limit, configuration-table lookup and the choice of
// a random 2 MiB slot for the kernel.
#include "entry-stub-test.h"
#include "kernel-image/entry-stub/config-table.h"
#include "kernel-image/entry-stub/efi-options.h"
#include "kernel-image/entry-stub/page-alloc.h"
#include "kernel-image/entry-stub/random-slot.h"

namespace {

using PlacementTest = EntryStubTest;

TEST_F(PlacementTest, AllocPagesUnderTakesLoaderDataPagesBelowTheLimit) {
    UINT64 address = 0;
    ASSERT_EQ(alloc_pages_under(0x1001, &address, 0x7fffffff), EFI_SUCCESS);
    EXPECT_LE(address + 0x2000, 0x80000000u);
    auto pages = fw.memory.live_pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].address, address);
    EXPECT_EQ(pages[0].pages, 2u);
    EXPECT_EQ(pages[0].type, EfiLoaderData);

    // A limit inside a page is lowered to the last byte of the page below.
    ScriptedMap map;
    map.install(fw);
    alloc_pages_under(4096, &address, 0x12345678);
    alloc_pages_under(4096, &address, ~0ull);
    ASSERT_EQ(map.allocations.size(), 2u);
    EXPECT_EQ(map.allocations[0].type, AllocateMaxAddress);
    EXPECT_EQ(map.allocations[0].address, 0x12344fffu);
    EXPECT_EQ(map.allocations[1].address, ~0ull);
}

TEST_F(PlacementTest, AllocPagesUnderLeavesTheAddressAloneOnFailure) {
    UINT64 address = 0x5555;
    EXPECT_EQ(alloc_pages_under(4096, &address, 0xffff), EFI_OUT_OF_RESOURCES);  // below every arena
    EXPECT_EQ(address, 0x5555u);
}

TEST_F(PlacementTest, ReleasePagesFreesWholePagesAndNothingForSizeZero) {
    UINT64 address = 0;
    ASSERT_EQ(alloc_pages_under(0x2001, &address, ~0ull), EFI_SUCCESS);
    release_pages(0, address);
    EXPECT_EQ(fw.memory.live_page_count(), 1u);
    release_pages(0x2001, address);
    EXPECT_EQ(fw.memory.live_page_count(), 0u);
    ASSERT_EQ(fw.memory.freed.size(), 1u);
    EXPECT_EQ(fw.memory.freed[0].size, 0x3000u);
}

TEST_F(PlacementTest, LookupConfigTableFindsTheFirstEntryWithTheGuid) {
    static const EFI_GUID guid = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};
    static int table;
    EXPECT_EQ(lookup_config_table(&guid), nullptr);
    ASSERT_EQ(fw.bs->InstallConfigurationTable(&guid, &table), EFI_SUCCESS);
    EXPECT_EQ(lookup_config_table(&guid), &table);
}

// ---- place_at_random_slot over scripted maps

constexpr UINT64 kSize = 0x43ff001;  // S = 0x4400000 once rounded to pages
constexpr UINT64 kS = 0x4400000;
constexpr UINT64 k2M = 0x200000;

struct SlotTest : EntryStubTest {
    ScriptedMap map;
    SlotTest() { map.install(fw); }
    // The address chosen for `random`, or 0 when the call failed.
    UINT64 place(UINT32 random, EFI_STATUS *status_out = nullptr) {
        UINT64 address = 0;
        EFI_STATUS status = place_at_random_slot(kSize, k2M, &address, random, EfiLoaderCode, 16 * MiB, ~0ull);
        if (status_out) *status_out = status;
        return status == EFI_SUCCESS ? address : 0;
    }
};

TEST_F(SlotTest, ConventionalMemoryOnlyBelowSixteenMiBLeavesNoSlot) {
    map.add(EfiConventionalMemory, 0x100000, 15 * MiB);
    map.add(EfiBootServicesData, 512 * MiB, 512 * MiB);
    EFI_STATUS status;
    EXPECT_EQ(place(0, &status), 0u);
    EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
    EXPECT_TRUE(map.allocations.empty());
    EXPECT_EQ(fw.memory.live_pool_count(), 0u) << "scratch map not freed";
}

TEST_F(SlotTest, RegionSizesAroundTheTwoMiBBoundary) {
    struct Case {
        UINT64 start, bytes;
        UINT64 lowest, highest;  // slot for random 0 and for random 0xffffffff
    } cases[] = {
        {32 * MiB, kS, 32 * MiB, 32 * MiB},                 // exact fit: one slot
        {32 * MiB, kS + k2M - 0x1000, 32 * MiB, 32 * MiB},  // one page short of a second slot
        {32 * MiB, kS + k2M, 32 * MiB, 34 * MiB},           // two slots
        {33 * MiB, kS + k2M, 34 * MiB, 34 * MiB},           // unaligned start: rounded up
        {33 * MiB, kS + MiB, 34 * MiB, 34 * MiB},           // ... still fits after rounding
        {33 * MiB, kS + MiB - 0x1000, 0, 0},                // ... one page short
        {14 * MiB, kS + 2 * MiB, 16 * MiB, 16 * MiB},       // minimum 16 MiB
    };
    for (const Case &c : cases) {
        map.descriptors.clear();
        map.add(EfiConventionalMemory, c.start, c.bytes);
        EXPECT_EQ(place(0), c.lowest) << std::hex << c.start << "+" << c.bytes;
        EXPECT_EQ(place(0xffffffff), c.highest) << std::hex << c.start << "+" << c.bytes;
    }
}

TEST_F(SlotTest, RandomValueWalksTheSlotsInMapOrder) {
    map.add(EfiConventionalMemory, 4 * GiB, kS + 3 * k2M);  // 4 slots, listed first
    map.add(EfiLoaderData, 1 * GiB, 1 * GiB);
    map.add(EfiConventionalMemory, 64 * MiB, kS + 1 * k2M);  // 2 slots
    EXPECT_EQ(place(0), 4 * GiB);                            // target 0: the first region that has a slot
    EXPECT_EQ(place(0x40000000), 4 * GiB + k2M);             // 6 × 1/4 = 1
    EXPECT_EQ(place(0xb0000000), 64 * MiB);                  // 6 × 0.6875 = 4
    EXPECT_EQ(place(0xffffffff), 66 * MiB);                  // the last slot of all
    ASSERT_FALSE(map.allocations.empty());
    const auto &last = map.allocations.back();
    EXPECT_EQ(last.type, AllocateAddress);
    EXPECT_EQ(last.memory_type, EfiLoaderCode);
    EXPECT_EQ(last.pages, kS / 0x1000);
}

TEST_F(SlotTest, SoftReservedTakesPartOnlyWithNoSoftReserveAndHotPluggableNever) {
    map.add(EfiConventionalMemory, 1 * GiB, 1 * GiB, EFI_MEMORY_WB | EFI_MEMORY_HOT_PLUGGABLE);
    map.add(EfiConventionalMemory, 4 * GiB, 1 * GiB, EFI_MEMORY_WB | EFI_MEMORY_SP);
    EXPECT_EQ(place(0), 0u);
    opt_efi_nosoftreserve = true;
    EXPECT_EQ(place(0), 4 * GiB);
    EXPECT_EQ(place(0xffffffff), 5 * GiB - kS);
}

TEST_F(SlotTest, MoreReliableMemoryWinsWhenAnyExists) {
    map.add(EfiConventionalMemory, 1 * GiB, 2 * GiB);
    map.add(EfiConventionalMemory, 4 * GiB, kS, EFI_MEMORY_WB | EFI_MEMORY_MORE_RELIABLE);  // one slot
    map.add(EfiConventionalMemory, 8 * GiB, 2 * GiB);
    for (UINT32 random : {0u, 0x12345678u, 0xffffffffu}) EXPECT_EQ(place(random), 4 * GiB) << random;
}

TEST_F(SlotTest, MaximumCutsTheRegionAndAllocationFailureIsReturned) {
    map.add(EfiConventionalMemory, 3 * GiB, 2 * GiB);
    UINT64 address = 0;
    ASSERT_EQ(place_at_random_slot(kSize, k2M, &address, 0xffffffff, EfiLoaderCode, 16 * MiB, 0xffffffff), EFI_SUCCESS);
    EXPECT_EQ(address, 4 * GiB - kS);  // the highest slot that ends at or below 4 GiB

    map.allocate_status = EFI_NOT_FOUND;
    address = 0x77;
    EXPECT_EQ(place_at_random_slot(kSize, k2M, &address, 0, EfiLoaderCode, 16 * MiB, ~0ull), EFI_NOT_FOUND);
    EXPECT_EQ(address, 0x77u);
    EXPECT_EQ(fw.memory.live_pool_count(), 0u);
}

TEST_F(SlotTest, SmallAlignmentAndZeroMinimumBecomeOnePage) {
    map.add(EfiConventionalMemory, 0, 0x3000);
    UINT64 address = 0x77;
    ASSERT_EQ(place_at_random_slot(0x1000, 16, &address, 0, EfiLoaderData, 0, ~0ull), EFI_SUCCESS);
    EXPECT_EQ(address, 0x1000u);  // page 0 is never handed out
}

}  // namespace

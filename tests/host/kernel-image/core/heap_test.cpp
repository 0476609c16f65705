// The boot heap: alignment, exhaustion that sticks, and the rewind.
#include <gtest/gtest.h>

#include "kernel-image/core/heap.h"

namespace {

// boot_heap is global, so each test points it at this 64-byte area and clears it afterwards.
// current starts at 0, and the first successful allocation begins at start.
struct BootHeapTest : ::testing::Test {
    alignas(16) uint8_t area[64];
    void SetUp() override {
        boot_heap = {};
        boot_heap.start = (uintptr_t)area;
        boot_heap.end = boot_heap.start + sizeof(area);
    }
    void TearDown() override { boot_heap = {}; }
    uintptr_t start() const { return boot_heap.start; }
};

TEST_F(BootHeapTest, BlocksAreAlignedAndRewindOnlyWhenAllAreReleased) {
    void *a = boot_heap_alloc(8);
    void *b = boot_heap_alloc(12);
    EXPECT_EQ((uintptr_t)a, start());
    EXPECT_EQ((uintptr_t)b, start() + 8);
    void *c = boot_heap_alloc(0);  // a valid, empty block
    // The second block ends at offset 20, which rounds up to 24, the next multiple of 8.
    EXPECT_EQ((uintptr_t)c, start() + 24);
    EXPECT_EQ(boot_heap.live_count, 3);

    boot_heap_release(a);
    boot_heap_release(c);
    // Two of three releases leave current where it was; the last one moves it back to the start.
    EXPECT_EQ(boot_heap.current, start() + 24);
    boot_heap_release(b);
    EXPECT_EQ(boot_heap.current, start());
    EXPECT_EQ((uintptr_t)boot_heap_alloc(4), start());
}

// A block must end below the limit, so a request for all 64 bytes is refused and doesn't count as
// live.
TEST_F(BootHeapTest, RequestEndingExactlyAtTheEndFails) {
    EXPECT_EQ(boot_heap_alloc(64), nullptr);
    EXPECT_EQ(boot_heap.live_count, 0);
}

TEST_F(BootHeapTest, ExhaustionSticksUntilTheRewind) {
    void *a = boot_heap_alloc(16);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(boot_heap_alloc(48), nullptr);
    // current moved past the failed request, so even a small one fails now.
    EXPECT_EQ(boot_heap.current, start() + 64);
    EXPECT_EQ(boot_heap_alloc(8), nullptr);
    EXPECT_EQ(boot_heap.live_count, 1);
    // Releasing the only live block rewinds the heap and with it ends the exhaustion.
    boot_heap_release(a);
    EXPECT_EQ((uintptr_t)boot_heap_alloc(8), start());
}

TEST_F(BootHeapTest, NegativeSizeAndUnlimitedHeap) {
    EXPECT_EQ(boot_heap_alloc(-1), nullptr);
    // The negative size is rejected before current is set up, so it is still 0.
    EXPECT_EQ(boot_heap.current, 0u);
    // An end of 0 means no limit. The 1000 bytes exceed the area, but the block is never written.
    boot_heap.end = 0;
    EXPECT_NE(boot_heap_alloc(1000), nullptr);
}

TEST(BootHeapSetup, UsesTheImagesArea) {
    boot_heap = {};
    boot_heap_setup();
    EXPECT_EQ(boot_heap.start, (uintptr_t)boot_heap_area);
    EXPECT_EQ(boot_heap.end - boot_heap.start, 0x30000u);
    EXPECT_EQ((uintptr_t)boot_heap_alloc(1), (uintptr_t)boot_heap_area);
    boot_heap = {};
}

}  // namespace

// The u64-word bitmap helpers of the unaccepted-memory table.
#include <gtest/gtest.h>

#include <vector>

#include "kernel-image/core/cc/bitmap.h"

namespace {

std::vector<uint64_t> set_bits(const std::vector<uint64_t> &bitmap) {
    std::vector<uint64_t> bits;
    for (uint64_t i = 0; i < bitmap.size() * 64; i++)
        if (bitmap[i / 64] >> (i % 64) & 1) bits.push_back(i);
    return bits;
}

TEST(Bitmap, RangesAcrossWordsSetAndClearExactlyTheirBits) {
    struct Case {
        uint64_t start, count;
    } cases[] = {{3, 3}, {0, 64}, {60, 10}, {10, 130}, {63, 1}, {64, 0}, {1, 190}, {0, 192}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " count " << c.count);
        std::vector<uint64_t> bitmap(3, 0);
        bits_set_range(bitmap.data(), c.start, c.count);
        std::vector<uint64_t> expected;
        for (uint64_t i = c.start; i < c.start + c.count; i++) expected.push_back(i);
        EXPECT_EQ(set_bits(bitmap), expected);
        // Clearing inside a full bitmap leaves everything else set; the last
        // partial word must not take the first word's mask.
        std::vector<uint64_t> full(3, ~0ull);
        bits_clear_range(full.data(), c.start, c.count);
        for (uint64_t i = 0; i < 192; i++)
            EXPECT_EQ(full[i / 64] >> (i % 64) & 1, (i >= c.start && i < c.start + c.count) ? 0u : 1u) << i;
    }
}

TEST(Bitmap, SearchesStopAtTheSize) {
    std::vector<uint64_t> bitmap = {0, 1ull << 5 | 1ull << 40};
    EXPECT_EQ(next_set_bit(bitmap.data(), 128, 0), 69u);
    EXPECT_EQ(next_set_bit(bitmap.data(), 128, 70), 104u);
    EXPECT_EQ(next_set_bit(bitmap.data(), 100, 70), 100u);  // bit 104 lies beyond the size
    EXPECT_EQ(next_set_bit(bitmap.data(), 64, 64), 64u);    // offset at the size reads no word
    EXPECT_EQ(next_set_bit(bitmap.data(), 64, 1000), 64u);
    EXPECT_EQ(next_clear_bit(bitmap.data(), 128, 69), 70u);
    std::vector<uint64_t> full = {~0ull};
    EXPECT_EQ(next_clear_bit(full.data(), 64, 0), 64u);
    EXPECT_EQ(next_clear_bit(full.data(), 40, 3), 40u);
}

}  // namespace

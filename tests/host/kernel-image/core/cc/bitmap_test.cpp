// The u64-word bitmap helpers of the unaccepted-memory table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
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

TEST(Bitmap, ABitmapOfWholeBytesIsNotOverrun) {
    // An earlier stage's table may give a bitmap of 13 bytes: the word that
    // holds its last bits is only partly there. A block of exactly 13 bytes
    // shows any access past it under AddressSanitizer.
    constexpr uint64_t BITS = 13 * 8;
    std::unique_ptr<uint8_t[]> exact(new uint8_t[13]);
    auto *bitmap = reinterpret_cast<uint64_t *>(exact.get());
    memset(exact.get(), 0, 13);
    bits_set_range(bitmap, 60, BITS - 60);
    for (uint64_t i = 0; i < BITS; i++) EXPECT_EQ(exact[i / 8] >> (i % 8) & 1, i >= 60 ? 1 : 0) << i;
    EXPECT_EQ(next_set_bit(bitmap, BITS, 0), 60u);
    EXPECT_EQ(next_clear_bit(bitmap, BITS, 60), BITS);
    bits_clear_range(bitmap, 64, BITS - 64);
    EXPECT_EQ(next_clear_bit(bitmap, BITS, 60), 64u);
    EXPECT_EQ(next_set_bit(bitmap, BITS, 64), BITS);
    EXPECT_EQ(exact[7], 0xf0);
    for (int i = 8; i < 13; i++) EXPECT_EQ(exact[i], 0) << i;
}

}  // namespace

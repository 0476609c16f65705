// Cases for memcpy/memmove/memset-shaped routines: every size class around
// the word and block boundaries, every source and destination alignment
// within a word, and each overlap direction, checked byte for byte (with the
// bytes around the destination) against a plain model.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace memory_cases {

using CopyFn = void *(*)(void *, const void *, size_t);
using FillFn = void *(*)(void *, int, size_t);

inline const size_t kSizes[] = {0, 1, 7, 8, 9, 31, 32, 33, 63, 4095, 4096, 4097, (size_t(1) << 20) + 5};
constexpr size_t kGuard = 64;

enum class Layout { Apart, DestBelowOverlapping, DestAboveOverlapping };

inline std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    uint32_t x = 0x9e3779b9u;
    for (auto &b : v) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    return v;
}

// Moves n bytes from offset src to offset dst of a patterned buffer with fn
// and compares the whole buffer with what a byte-wise move gives.
inline void check_one_copy(CopyFn fn, size_t n, size_t src, size_t dst) {
    std::vector<uint8_t> buf = pattern(std::max(src, dst) + n + kGuard);
    std::vector<uint8_t> want = buf;
    std::vector<uint8_t> moved(want.begin() + src, want.begin() + src + n);
    std::copy(moved.begin(), moved.end(), want.begin() + dst);
    EXPECT_EQ(fn(buf.data() + dst, buf.data() + src, n), buf.data() + dst);
    ASSERT_TRUE(buf == want);
}

// Every size with every alignment pair (apart), or with every alignment of
// the lower side and distances inside one word, one block and up to one byte
// short of the whole length (overlapping).
inline void check_copies(CopyFn fn, Layout layout) {
    for (size_t n : kSizes) {
        for (size_t a = 0; a < 8; a++) {
            if (layout == Layout::Apart) {
                for (size_t b = 0; b < 8; b++) {
                    SCOPED_TRACE(testing::Message() << "n=" << n << " src+" << a << " dst+" << b);
                    check_one_copy(fn, n, kGuard + a, kGuard + n + kGuard + b);
                }
                continue;
            }
            for (size_t distance : {size_t(1), size_t(8), size_t(33), n - 1}) {
                if (distance == 0 || distance >= n) continue;
                SCOPED_TRACE(testing::Message() << "n=" << n << " lower+" << a << " distance=" << distance);
                size_t lower = kGuard + a;
                if (layout == Layout::DestBelowOverlapping)
                    check_one_copy(fn, n, lower + distance, lower);
                else
                    check_one_copy(fn, n, lower, lower + distance);
            }
        }
    }
}

inline void check_fills(FillFn fn) {
    for (size_t n : kSizes) {
        for (size_t align = 0; align < 8; align++) {
            for (int value : {0, 0xa5, 0x1ff}) {
                SCOPED_TRACE(testing::Message() << "n=" << n << " dst+" << align << " value=" << value);
                std::vector<uint8_t> buf = pattern(n + 2 * kGuard);
                std::vector<uint8_t> want = buf;
                std::fill(want.begin() + kGuard + align, want.begin() + kGuard + align + n, uint8_t(value));
                EXPECT_EQ(fn(buf.data() + kGuard + align, value, n), buf.data() + kGuard + align);
                ASSERT_TRUE(buf == want);
            }
        }
    }
}

}  // namespace memory_cases

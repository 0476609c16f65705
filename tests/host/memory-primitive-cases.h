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

enum class Layout {
    Apart,
    DestBelowOverlapping,
    DestAboveOverlapping
};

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

// Where the copy and fill bodies change method: around 64 bytes and the
// 1024-byte string threshold; backward moves over a distance long enough for
// pieces of string moves (several, the last one short); and copies of 16 MiB
// and more, which stream when source and destination sit at different offsets
// in a 64-byte line and the destination is not within one line below the
// source.
inline const size_t kMethodEdgeSizes[] = {64, 65, 96, 127, 1023, 1024, 1025};
constexpr size_t kStreamedSize = (size_t(16) << 20) + 77;

inline void check_method_edge_copies(CopyFn fn, Layout layout) {
    struct Case {
        size_t n, a, b;  // apart: source +a, destination +b; overlapping: lower +a, distance b
    };
    std::vector<Case> cases;
    if (layout == Layout::Apart) {
        for (size_t n : kMethodEdgeSizes)
            for (size_t a = 0; a < 8; a++) cases.push_back({n, a, 3}), cases.push_back({n, a, 0});
        for (Case c : {Case{kStreamedSize, 1, 3}, Case{kStreamedSize, 0, 8}, Case{kStreamedSize, 5, 5}})
            cases.push_back(c);
    } else if (layout == Layout::DestBelowOverlapping) {
        for (size_t n : kMethodEdgeSizes) cases.push_back({n, 3, 1}), cases.push_back({n, 0, 33});
        // Two offsets of the lower side, so that one of them leaves the
        // aligning head of a stream short enough to reach what it overwrote.
        for (size_t lower : {size_t(1), size_t(17)})
            for (size_t distance : {size_t(8), size_t(40), size_t(63), size_t(64), size_t(65), size_t(4097)})
                cases.push_back({kStreamedSize, lower, distance});
    } else {
        for (Case c : {Case{5000, 0, 1024}, Case{5000, 3, 1500}, Case{3000, 1, 1023}, Case{70001, 5, 4099},
                       Case{kStreamedSize, 1, (size_t(1) << 20) + 3}})
            cases.push_back(c);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " a=" << c.a << " b=" << c.b);
        if (layout == Layout::Apart)
            check_one_copy(fn, c.n, kGuard + c.a, kGuard + c.n + kGuard + c.b);
        else if (layout == Layout::DestBelowOverlapping)
            check_one_copy(fn, c.n, kGuard + c.a + c.b, kGuard + c.a);
        else
            check_one_copy(fn, c.n, kGuard + c.a, kGuard + c.a + c.b);
    }
}

inline void check_method_edge_fills(FillFn fn) {
    for (size_t n : kMethodEdgeSizes) {
        for (size_t align = 0; align < 8; align++) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " dst+" << align);
            std::vector<uint8_t> buf = pattern(n + 2 * kGuard);
            std::vector<uint8_t> want = buf;
            std::fill(want.begin() + kGuard + align, want.begin() + kGuard + align + n, uint8_t(0xc3));
            EXPECT_EQ(fn(buf.data() + kGuard + align, 0xc3, n), buf.data() + kGuard + align);
            ASSERT_TRUE(buf == want);
        }
    }
}

}  // namespace memory_cases

// SHA-1 against the standard vectors, and across the padding boundary with
// digests computed elsewhere, fed whole and in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "fundamental/sha1.h"

namespace {

std::string hex(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) s += {digits[p[i] >> 4], digits[p[i] & 15]};
    return s;
}

// Hashes data in pieces of at most chunk bytes and returns the digest as hex. The default passes
// everything in one call: min() picks the full length, and adding SIZE_MAX to at ends the loop.
// Empty data makes no process call at all, so it tests init followed directly by finish. A chunk
// of 0 would never advance.
std::string sha1_hex(const std::string &data, size_t chunk = SIZE_MAX) {
    sha1_ctx ctx;
    sha1_init_ctx(&ctx);
    for (size_t at = 0; at < data.size(); at += chunk)
        sha1_process_bytes(data.data() + at, std::min(chunk, data.size() - at), &ctx);
    uint8_t out[SHA1_DIGEST_SIZE];
    return hex(sha1_finish_ctx(&ctx, out), SHA1_DIGEST_SIZE);
}

}  // namespace

TEST(Sha1Test, StandardVectors) {
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // A million bytes make 244 pieces of 4096 and a last one of 576.
    EXPECT_EQ(sha1_hex(std::string(1000000, 'a'), 4096), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1Test, LengthsAroundThePaddingAndAnySplit) {
    // Bytes i * 37 + 1; digests from an independent implementation.
    const struct {
        // Padding adds one marker byte and an eight-byte length. 55 + 9 = 64 just fills a block,
        // whereas 56 spills into another; 119 and 120 repeat that at the second block.
        size_t length;
        const char *digest;
    } cases[] = {
        {1, "bf8b4530d8d246dd74ac53a13471bba17941dff7"},   {55, "c76e3e881285d6fbd45bb797ec7b6aa272882713"},
        {56, "ed1d9a0c4fa720d9c8325137b25f07d63b649e88"},  {57, "12b36185d4a3885aa8f5c066b0ed8f7c49621880"},
        {63, "29ea4083ec6d9b08587d164611ce32f1d3194e34"},  {64, "7fa19e7b165aad60ca8d31564ec5de48f5c20e6b"},
        {65, "f3d1878792ab6d93fad4269b870b9b1f454e0158"},  {119, "d0a49d1ce435661e3d692ab82af9c09f486a063c"},
        {120, "f6a215149b7e451e3e1f84f82a9b8318b3d1dbf4"}, {128, "7595b5026610d17b87857ffa366ac9bd59937ad0"},
    };
    for (const auto &c : cases) {
        std::string data(c.length, '\0');
        // The product wraps at 256 (i = 7 gives 260, stored as 4), so neighbouring bytes differ
        // and a misplaced or swapped byte changes the digest.
        for (size_t i = 0; i < c.length; i++) data[i] = (char)(i * 37 + 1);
        SCOPED_TRACE(c.length);
        EXPECT_EQ(sha1_hex(data), c.digest);
        EXPECT_EQ(sha1_hex(data, 1), c.digest);
        // Seven does not divide 64, so pieces straddle the block boundary: the tenth covers bytes
        // 63 to 69.
        EXPECT_EQ(sha1_hex(data, 7), c.digest);
    }
}

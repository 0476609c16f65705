// The kernel image decodes its payload with a static zstd context in a
// workspace of exactly 95,960 bytes; this build of the decoder must fit it.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <vector>

namespace {
constexpr size_t kWorkspace = 95960;

TEST(ZstdDecoder, StaticContextFitsTheFixedWorkspace) {
    EXPECT_EQ(ZSTD_estimateDCtxSize(), kWorkspace);
    alignas(8) static uint8_t workspace[kWorkspace];
    EXPECT_NE(ZSTD_initStaticDCtx(workspace, sizeof(workspace)), nullptr);
    alignas(8) static uint8_t smaller[kWorkspace - 8];
    EXPECT_EQ(ZSTD_initStaticDCtx(smaller, sizeof(smaller)), nullptr);
}
}  // namespace

// Decodes a kernel payload the way the kernel image does (a static context
// in the fixed 95,960-byte workspace, the size of the first frame within the
// whole payload, one decoding call with the content checksum verified) and
// compares the result with the decoded payload the builder wrote.
//
//   mkkernelimage-verify PAYLOAD.zst DECODED.bin
//
// On success prints "frame_length=N trailer=N margin=N" (margin: the bytes
// the compressed frame must reach beyond the decoded data when decoding in
// place) and exits 0; otherwise prints the reason and exits 1.
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr size_t WORKSPACE_SIZE = 95960;

bool read_file(const char *path, std::vector<uint8_t> *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

int fail(const char *what, size_t code = 0) {
    std::printf("%s%s%s\n", what, code ? ": " : "", code ? ZSTD_getErrorName(code) : "");
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PAYLOAD.zst DECODED.bin\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> payload, expected;
    if (!read_file(argv[1], &payload) || !read_file(argv[2], &expected)) return fail("cannot read the input files");
    if (payload.size() < 8) return fail("payload too short");
    uint32_t trailer;
    std::memcpy(&trailer, payload.data() + payload.size() - 4, 4);
    if (trailer != expected.size()) return fail("length trailer differs from the decoded length");

    static uint64_t workspace[(WORKSPACE_SIZE + 7) / 8];
    if (ZSTD_estimateDCtxSize() > WORKSPACE_SIZE) return fail("decoder context does not fit the workspace");
    ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(workspace, WORKSPACE_SIZE);
    if (!dctx) return fail("static decoder context refused");

    size_t frame = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
    if (ZSTD_isError(frame)) return fail("frame size", frame);
    if (frame != payload.size() - 4) return fail("payload is not exactly one frame and the trailer");

    std::vector<uint8_t> decoded(expected.size() + 1);
    size_t n = ZSTD_decompressDCtx(dctx, decoded.data(), decoded.size(), payload.data(), frame);
    if (ZSTD_isError(n)) return fail("decoding", n);
    if (n != expected.size() || std::memcmp(decoded.data(), expected.data(), n) != 0)
        return fail("decoded bytes differ from the decoded payload");

    size_t margin = ZSTD_decompressionMargin(payload.data(), frame);
    if (ZSTD_isError(margin)) return fail("margin", margin);
    std::printf("frame_length=%zu trailer=%u margin=%zu\n", frame, trailer, margin);
    return 0;
}

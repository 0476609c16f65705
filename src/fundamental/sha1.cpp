/*
 * Computes SHA-1 over input that may arrive in pieces of any size. A caller initialises a context,
 * feeds it bytes and finishes it once; the bytes gather in the context's buffer, and each full 64
 * go through the compression function into H. The fill level of the buffer is not stored but
 * derived from the running bit count.
 */
#include "sha1.h"

namespace {

inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

inline void store_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Bytes of the current block already in the buffer.
inline size_t buffered(const sha1_ctx *ctx) { return (ctx->count[0] >> 3) & 63; }

// Joins the two count words so that a carry crosses them: a low word of 0xFFFFFFF8 plus one byte
// becomes 0 and adds 1 to the high word.
inline void add_bits(sha1_ctx *ctx, uint64_t bytes) {
    uint64_t bits = ((uint64_t)ctx->count[1] << 32 | ctx->count[0]) + (bytes << 3);
    ctx->count[0] = (uint32_t)bits;
    ctx->count[1] = (uint32_t)(bits >> 32);
}

}  // namespace

void sha1_init_ctx(sha1_ctx *ctx) {
    ctx->H[0] = 0x67452301;
    ctx->H[1] = 0xEFCDAB89;
    ctx->H[2] = 0x98BADCFE;
    ctx->H[3] = 0x10325476;
    ctx->H[4] = 0xC3D2E1F0;
    ctx->count[0] = ctx->count[1] = 0;
}

// Leaves count alone, because sha1_process_bytes has already added the bytes.
void sha1_process_block(sha1_ctx *ctx, const uint8_t block[64]) {
    uint32_t w[80];
    for (int t = 0; t < 16; t++) w[t] = load_be32(block + 4 * t);
    for (int t = 16; t < 80; t++) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = ctx->H[0], b = ctx->H[1], c = ctx->H[2], d = ctx->H[3], e = ctx->H[4];
    for (int t = 0; t < 80; t++) {
        uint32_t f, k;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        uint32_t temp = rotl(a, 5) + f + e + k + w[t];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = temp;
    }
    ctx->H[0] += a;
    ctx->H[1] += b;
    ctx->H[2] += c;
    ctx->H[3] += d;
    ctx->H[4] += e;
}

void sha1_process_bytes(const void *data, size_t len, sha1_ctx *ctx) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // Must be read before add_bits, which moves the count this level is derived from.
    size_t used = buffered(ctx);
    add_bits(ctx, len);

    while (len > 0) {
        size_t take = 64 - used < len ? 64 - used : len;
        for (size_t i = 0; i < take; i++) ctx->buffer[used + i] = p[i];
        used += take;
        p += take;
        len -= take;
        if (used == 64) {
            sha1_process_block(ctx, ctx->buffer);
            used = 0;
        }
    }
}

uint8_t *sha1_finish_ctx(sha1_ctx *ctx, uint8_t out[SHA1_DIGEST_SIZE]) {
    uint8_t length[8];
    // Saved before padding, since feeding the padding also advances count.
    store_be32(length, ctx->count[1]);
    store_be32(length + 4, ctx->count[0]);

    // 0x80, then zeros up to 56 bytes into a block, then the bit count.
    static const uint8_t padding[64] = {0x80};
    // With 55 bytes buffered one padding byte reaches 56; with 56 it takes 64, the whole array,
    // spilling into another block.
    size_t used = buffered(ctx);
    sha1_process_bytes(padding, used < 56 ? 56 - used : 120 - used, ctx);
    sha1_process_bytes(length, sizeof(length), ctx);

    for (int i = 0; i < 5; i++) store_be32(out + 4 * i, ctx->H[i]);
    return out;
}

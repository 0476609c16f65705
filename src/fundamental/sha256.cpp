/*
 * Computes SHA-256 over input fed in pieces of any size. Whole blocks are compressed straight from
 * the caller's memory when nothing is buffered; other bytes wait in the context until 64 are
 * there. The message length is split between total, which the compression function advances, and
 * buflen, so their sum is the number of bytes fed. A context is initialised first, then fed, then
 * finished once.
 */
#include "sha256.h"

namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must lie between 1 and 31; 0 would shift a 32-bit value by 32, which is undefined.
inline uint32_t rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t load_be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

inline void store_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

}  // namespace

void sha256_init_ctx(sha256_ctx *ctx) {
    static constexpr uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (int i = 0; i < 8; i++) ctx->H[i] = initial[i];
    ctx->total = 0;
    ctx->buflen = 0;
}

// Adds 64 to total for each block, so callers must not count these bytes themselves. A tail
// shorter than 64 bytes is ignored, neither hashed nor counted.
void sha256_process_block(const void *data, size_t len, sha256_ctx *ctx) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    for (; len >= 64; len -= 64, p += 64) {
        uint32_t w[64];
        for (int t = 0; t < 16; t++) w[t] = load_be32(p + 4 * t);
        for (int t = 16; t < 64; t++) {
            uint32_t s0 = rotr(w[t - 15], 7) ^ rotr(w[t - 15], 18) ^ (w[t - 15] >> 3);
            uint32_t s1 = rotr(w[t - 2], 17) ^ rotr(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        uint32_t a = ctx->H[0], b = ctx->H[1], c = ctx->H[2], d = ctx->H[3];
        uint32_t e = ctx->H[4], f = ctx->H[5], g = ctx->H[6], h = ctx->H[7];
        for (int t = 0; t < 64; t++) {
            uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[t] + w[t];
            uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
            // The variables shift from h down to a, so each is read before it is overwritten; e in
            // particular needs the old d.
            h = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        ctx->H[0] += a;
        ctx->H[1] += b;
        ctx->H[2] += c;
        ctx->H[3] += d;
        ctx->H[4] += e;
        ctx->H[5] += f;
        ctx->H[6] += g;
        ctx->H[7] += h;
        ctx->total += 64;
    }
}

void sha256_process_bytes(const void *data, size_t len, sha256_ctx *ctx) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        // Only an empty buffer allows the direct path, otherwise earlier bytes would be hashed out
        // of order. For 150 bytes, 128 are compressed here and the remaining 22 are buffered
        // below.
        if (ctx->buflen == 0 && len >= 64) {
            size_t whole = len & ~(size_t)63;
            sha256_process_block(p, whole, ctx);
            p += whole;
            len -= whole;
            continue;
        }
        size_t take = 64 - ctx->buflen;
        if (take > len) take = len;
        for (size_t i = 0; i < take; i++) ctx->buffer[ctx->buflen + i] = p[i];
        ctx->buflen += take;
        p += take;
        len -= take;
        // Emptying a full buffer at once keeps buflen below 64 between calls, which
        // sha256_final_digest relies on for its padding.
        if (ctx->buflen == 64) {
            sha256_process_block(ctx->buffer, 64, ctx);
            ctx->buflen = 0;
        }
    }
}

uint8_t *sha256_final_digest(sha256_ctx *ctx, uint8_t out[SHA256_DIGEST_SIZE]) {
    // Taken before the padding is compressed, because that advances total too.
    uint64_t bits = (ctx->total + ctx->buflen) * 8;
    // The 0x80 byte and the 8 length bytes must fit behind the data. With 55 bytes buffered they
    // end exactly at 64; with 56 a second block is needed, which is why the buffer holds 128
    // bytes.
    size_t pad_to = ctx->buflen < 56 ? 64 : 128;
    ctx->buffer[ctx->buflen] = 0x80;
    for (size_t i = ctx->buflen + 1; i < pad_to - 8; i++) ctx->buffer[i] = 0;
    // Writes the bit count big-endian, lowest byte last at pad_to - 1.
    for (int i = 0; i < 8; i++) ctx->buffer[pad_to - 1 - i] = (uint8_t)(bits >> (8 * i));
    sha256_process_block(ctx->buffer, pad_to, ctx);
    for (int i = 0; i < 8; i++) store_be32(out + 4 * i, ctx->H[i]);
    return out;
}

uint8_t *sha256_direct(const void *data, size_t len, uint8_t out[SHA256_DIGEST_SIZE]) {
    sha256_ctx ctx;
    sha256_init_ctx(&ctx);
    sha256_process_bytes(data, len, &ctx);
    return sha256_final_digest(&ctx, out);
}

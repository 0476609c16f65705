// SHA-1 (FIPS 180-4), used only for the name-based GUIDs of hardware IDs,
// whose definition fixes the hash.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SHA1_DIGEST_SIZE 20

struct sha1_ctx {
    uint32_t H[5];
    uint32_t count[2];   // bits hashed so far, low word first
    uint8_t buffer[64];  // the bytes of the block not yet complete
};
static_assert(sizeof(sha1_ctx) == 92);

void sha1_init_ctx(sha1_ctx *ctx);
// One 64-byte block through the compression function.
void sha1_process_block(sha1_ctx *ctx, const uint8_t block[64]);
void sha1_process_bytes(const void *data, size_t len, sha1_ctx *ctx);
// Pads, writes the digest (big-endian chaining values) and returns out. The
// context is spent afterwards.
uint8_t *sha1_finish_ctx(sha1_ctx *ctx, uint8_t out[SHA1_DIGEST_SIZE]);

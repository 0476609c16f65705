// SHA-256 (FIPS 180-4), used for the random seed, the probe's and test
// kernel's reports and the host tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SHA256_DIGEST_SIZE 32

struct sha256_ctx {
    uint32_t H[8];
    uint64_t total;   // bytes fed so far
    uint64_t buflen;  // bytes waiting in buffer
    uint8_t buffer[128];
};

void sha256_init_ctx(sha256_ctx *ctx);
// Runs the compression function over len bytes, a whole number of 64-byte blocks.
void sha256_process_block(const void *data, size_t len, sha256_ctx *ctx);
void sha256_process_bytes(const void *data, size_t len, sha256_ctx *ctx);
uint8_t *sha256_final_digest(sha256_ctx *ctx, uint8_t out[SHA256_DIGEST_SIZE]);

// One-shot convenience for whole buffers.
uint8_t *sha256_direct(const void *data, size_t len, uint8_t out[SHA256_DIGEST_SIZE]);

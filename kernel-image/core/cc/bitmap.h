// Bitmaps of u64 words: bit i lives in word i / 64 at bit i mod 64, least
// significant bit first. The unaccepted-memory table's bitmap is one. No byte
// past the one that holds the last bit a call names (start + count - 1, or
// size - 1) is read or written, so the memory may end there.
#pragma once

#include <stdint.h>

void bits_set_range(uint64_t *bitmap, uint64_t start, uint64_t count);
void bits_clear_range(uint64_t *bitmap, uint64_t start, uint64_t count);
// The smallest index i with offset <= i < size whose bit is set (clear), else
// size. No word at or beyond bit `size` is read.
uint64_t next_set_bit(const uint64_t *bitmap, uint64_t size, uint64_t offset);
uint64_t next_clear_bit(const uint64_t *bitmap, uint64_t size, uint64_t offset);

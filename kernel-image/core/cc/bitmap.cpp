#include "bitmap.h"

// Walks the words of [start, start + count): the first word from bit start
// mod 64 up, then whole words, then the low bits of the last word.
template <typename Apply>
static void for_each_word_mask(uint64_t *bitmap, uint64_t start, uint64_t count, Apply apply) {
    if (!count) return;
    uint64_t *word = bitmap + start / 64;
    uint64_t end = start + count;
    uint64_t bits_in_word = 64 - start % 64;
    uint64_t mask = ~0ull << (start % 64);
    while (count >= bits_in_word) {
        apply(word++, mask);
        count -= bits_in_word;
        bits_in_word = 64;
        mask = ~0ull;
    }
    if (count) apply(word, mask & (~0ull >> (-end & 63)));
}

void bits_set_range(uint64_t *bitmap, uint64_t start, uint64_t count) {
    for_each_word_mask(bitmap, start, count, [](uint64_t *word, uint64_t mask) { *word |= mask; });
}

void bits_clear_range(uint64_t *bitmap, uint64_t start, uint64_t count) {
    for_each_word_mask(bitmap, start, count, [](uint64_t *word, uint64_t mask) { *word &= ~mask; });
}

static uint64_t next_bit(const uint64_t *bitmap, uint64_t size, uint64_t offset, uint64_t invert) {
    if (offset >= size) return size;
    uint64_t index = offset / 64;
    uint64_t word = (bitmap[index] ^ invert) & (~0ull << (offset % 64));
    while (!word) {
        if (++index * 64 >= size) return size;
        word = bitmap[index] ^ invert;
    }
    uint64_t found = index * 64 + (uint64_t)__builtin_ctzll(word);
    return found < size ? found : size;
}

uint64_t next_set_bit(const uint64_t *bitmap, uint64_t size, uint64_t offset) {
    return next_bit(bitmap, size, offset, 0);
}

uint64_t next_clear_bit(const uint64_t *bitmap, uint64_t size, uint64_t offset) {
    return next_bit(bitmap, size, offset, ~0ull);
}

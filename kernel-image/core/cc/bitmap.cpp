#include "bitmap.h"

// A bitmap's length is a count of bits, and the memory behind it may end at
// the byte that holds the last one: a table from an earlier stage gives its
// bitmap's length in bytes, which need not be whole words. Words that lie
// wholly before that byte are read and written as words; the word that holds
// the last bit is read and written byte by byte, up to that byte.
static uint64_t bytes_in_word(uint64_t index, uint64_t limit) {
    uint64_t bytes = (limit + 7) / 8 - index * 8;
    return bytes < 8 ? bytes : 8;
}

static uint64_t load_word(const uint64_t *bitmap, uint64_t index, uint64_t limit) {
    uint64_t bytes = bytes_in_word(index, limit);
    if (bytes == 8) return bitmap[index];
    const uint8_t *p = reinterpret_cast<const uint8_t *>(bitmap + index);
    uint64_t word = 0;
    for (uint64_t i = 0; i < bytes; i++) word |= (uint64_t)p[i] << (8 * i);
    return word;
}

static void store_word(uint64_t *bitmap, uint64_t index, uint64_t limit, uint64_t word) {
    uint64_t bytes = bytes_in_word(index, limit);
    if (bytes == 8) {
        bitmap[index] = word;
        return;
    }
    uint8_t *p = reinterpret_cast<uint8_t *>(bitmap + index);
    for (uint64_t i = 0; i < bytes; i++) p[i] = (uint8_t)(word >> (8 * i));
}

// Walks the words of [start, start + count): the first word from bit start
// mod 64 up, then whole words, then the low bits of the last word.
template <typename Apply>
static void for_each_word_mask(uint64_t *bitmap, uint64_t start, uint64_t count, Apply apply) {
    if (!count) return;
    uint64_t index = start / 64;
    uint64_t end = start + count;
    uint64_t bits_in_word = 64 - start % 64;
    uint64_t mask = ~0ull << (start % 64);
    while (count >= bits_in_word) {
        store_word(bitmap, index, end, apply(load_word(bitmap, index, end), mask));
        index++;
        count -= bits_in_word;
        bits_in_word = 64;
        mask = ~0ull;
    }
    if (count) {
        mask &= ~0ull >> (-end & 63);
        store_word(bitmap, index, end, apply(load_word(bitmap, index, end), mask));
    }
}

void bits_set_range(uint64_t *bitmap, uint64_t start, uint64_t count) {
    for_each_word_mask(bitmap, start, count, [](uint64_t word, uint64_t mask) { return word | mask; });
}

void bits_clear_range(uint64_t *bitmap, uint64_t start, uint64_t count) {
    for_each_word_mask(bitmap, start, count, [](uint64_t word, uint64_t mask) { return word & ~mask; });
}

static uint64_t next_bit(const uint64_t *bitmap, uint64_t size, uint64_t offset, uint64_t invert) {
    if (offset >= size) return size;
    uint64_t index = offset / 64;
    uint64_t word = (load_word(bitmap, index, size) ^ invert) & (~0ull << (offset % 64));
    while (!word) {
        if (++index * 64 >= size) return size;
        word = load_word(bitmap, index, size) ^ invert;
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

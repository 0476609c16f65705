// The overlap-safe backward copy that both deliverables' memmove use for a
// destination overlapping the end of its source: 32-byte blocks of
// general-register words (no SSE on either target), then words, then bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Each block is read whole before any of it is written, and the writes stay
// above every byte still to be read. no_builtin keeps the loops from turning
// into calls of the very memmove they implement.
__attribute__((no_builtin)) inline void copy_backward_words(uint8_t *d, const uint8_t *s, size_t count) {
    d += count;
    s += count;
    for (; count >= 32; count -= 32) {
        d -= 32;
        s -= 32;
        uint64_t w0, w1, w2, w3;
        __builtin_memcpy_inline(&w0, s, 8);
        __builtin_memcpy_inline(&w1, s + 8, 8);
        __builtin_memcpy_inline(&w2, s + 16, 8);
        __builtin_memcpy_inline(&w3, s + 24, 8);
        __builtin_memcpy_inline(d + 24, &w3, 8);
        __builtin_memcpy_inline(d + 16, &w2, 8);
        __builtin_memcpy_inline(d + 8, &w1, 8);
        __builtin_memcpy_inline(d, &w0, 8);
    }
    for (; count >= 8; count -= 8) {
        d -= 8;
        s -= 8;
        uint64_t word;
        __builtin_memcpy_inline(&word, s, 8);
        __builtin_memcpy_inline(d, &word, 8);
    }
    while (count--) *--d = *--s;
}

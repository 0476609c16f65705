#include "kernel-image/core/string-helpers.h"

size_t string_length(const char *text) {
    size_t n = 0;
    while (text[n]) n++;
    return n;
}

int string_compare_n(const char *a, const char *b, size_t count) {
    for (size_t i = 0; i < count; i++) {
        uint8_t x = (uint8_t)a[i], y = (uint8_t)b[i];
        if (x != y) return x < y ? -1 : 1;
        if (!x) break;
    }
    return 0;
}

bool string_starts_with(const char *text, const char *prefix) {
    for (; *prefix; text++, prefix++)
        if (*text != *prefix) return false;
    return true;
}

bool char_is_latin1_space(uint8_t c) { return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0; }

bool char_is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

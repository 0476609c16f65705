/*
 * Prefix and character tests; an empty prefix matches, and a text shorter than its prefix fails at
 * its terminator.
 */
#include "string-helpers.h"

bool string_starts_with(const char *text, const char *prefix) {
    for (; *prefix; text++, prefix++)
        if (*text != *prefix) return false;
    return true;
}

bool char_is_latin1_space(uint8_t c) { return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0xa0; }

bool char_is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// Small string helpers of the kernel image core.
#pragma once

#include <stddef.h>
#include <stdint.h>

size_t string_length(const char *text);
// strncmp: 0 when the first `count` bytes (up to a NUL) are equal.
int string_compare_n(const char *a, const char *b, size_t count);
// True when `text` begins with `prefix`.
bool string_starts_with(const char *text, const char *prefix);
// The image's ISO 8859-1 blank class: 0x09-0x0D, 0x20 and 0xA0.
bool char_is_latin1_space(uint8_t c);
bool char_is_digit(uint8_t c);

// Small string helpers of the kernel image core; lengths and comparisons are
// src/fundamental's.
#pragma once

#include <stddef.h>
#include <stdint.h>

// True when `text` begins with `prefix`.
bool string_starts_with(const char *text, const char *prefix);
// The image's ISO 8859-1 blank class: 0x09-0x0D, 0x20 and 0xA0.
bool char_is_latin1_space(uint8_t c);
bool char_is_digit(uint8_t c);

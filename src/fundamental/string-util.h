// String lengths, comparisons and the UTF-8 decoder, for every program here.
// Comparisons return exactly -1, 0 or 1 and order NULL before any string (two
// NULLs are equal). Nothing here allocates or asserts.
#pragma once

#include <stddef.h>
#include <stdint.h>

size_t str8_len(const char *s);
size_t str16_len(const char16_t *s);

// Code unit by code unit as unsigned 16-bit values; a prefix sorts first.
int str16_sort_compare(const char16_t *a, const char16_t *b);
// The add-on loader's name order, which is str16_sort_compare's (it calls it).
int str16_sort_compare_addons(const char16_t *a, const char16_t *b);
// As str16_sort_compare after folding 'A'-'Z' to 'a'-'z' (ASCII only).
int nocase_compare16(const char16_t *a, const char16_t *b);
// At most n bytes, compared as signed 8-bit values; n == 0 gives 0. Pass
// SIZE_MAX for an unbounded comparison.
int str8_compare_n(const char *a, const char *b, size_t n);

// Decodes UTF-8 bytes (at most n, stopping at a NUL) into `out`, which has
// room for n + 1 units, and NUL-terminates it; returns the units written before
// the NUL. Lenient on purpose: overlong forms yield their value; surrogates,
// values above 0xFFFF, malformed sequences and stray bytes are dropped; a
// sequence cut off by n ends the text.
size_t utf8_to_utf16(const char *s, size_t n, char16_t *out);

// String helpers of the stub. Comparisons return exactly -1, 0 or 1 and order
// NULL before any string (two NULLs are equal). New strings are pool memory
// from xmalloc, owned by the caller (FreePool).
#pragma once

#include <stddef.h>
#include <stdint.h>

size_t str8_len(const char *s);
size_t str16_len(const char16_t *s);

// Code unit by code unit as unsigned 16-bit values; a prefix sorts first.
int str16_sort_compare(const char16_t *a, const char16_t *b);
// The add-on loader's name order; the same rule as str16_sort_compare.
int str16_sort_compare_addons(const char16_t *a, const char16_t *b);
// As str16_sort_compare after folding 'A'-'Z' to 'a'-'z' (ASCII only).
int nocase_compare16(const char16_t *a, const char16_t *b);
// At most n bytes, compared as signed 8-bit values; n == 0 gives 0. Pass
// SIZE_MAX for an unbounded comparison.
int str8_compare_n(const char *a, const char *b, size_t n);

// Copies of at most n units before the first NUL, NUL-terminated; NULL in,
// NULL out.
char *str8_dup_n(const char *s, size_t n);
char16_t *str16_dup_n(const char16_t *s, size_t n);

// Where `suffix` starts at the end of `s` ignoring ASCII case, else NULL; an
// empty suffix gives the terminating NUL of `s`.
const char16_t *endswith_no_case_internal(const char16_t *s, const char16_t *suffix);

// UTF-8 bytes (at most n, stopping at a NUL) to a new UTF-16 string. Lenient on
// purpose: overlong forms yield their value; surrogates, values above 0xFFFF,
// malformed sequences and stray bytes are dropped; a sequence cut off by n
// ends the text. NULL or n == 0 give NULL.
char16_t *utf8_to_utf16_dup_n(const char *s, size_t n);

// The stub's string helpers that need its pool memory or its assertions: new
// strings are pool memory from xmalloc, owned by the caller (FreePool).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fundamental/string-util.h"

// Copies of at most n units before the first NUL, NUL-terminated; NULL in,
// NULL out.
char *str8_dup_n(const char *s, size_t n);
char16_t *str16_dup_n(const char16_t *s, size_t n);

// Where `suffix` starts at the end of `s` ignoring ASCII case, else NULL; an
// empty suffix gives the terminating NUL of `s`.
const char16_t *endswith_no_case_internal(const char16_t *s, const char16_t *suffix);

// UTF-8 bytes (at most n, stopping at a NUL) to a new UTF-16 string of n + 1
// units, decoded by utf8_to_utf16. NULL or n == 0 give NULL.
char16_t *utf8_to_utf16_dup_n(const char *s, size_t n);

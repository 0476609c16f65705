// Copies of strings in pool memory and the suffix test.
#include "boot/string-pool.h"

#include "boot/log.h"
#include "boot/util.h"

char *str8_dup_n(const char *s, size_t n) {
    if (!s) return NULL;
    // The limit is tested before the read, so a buffer of n bytes without a NUL is not read past
    // its end: "abcdef" with n = 3 gives "abc".
    size_t len = 0;
    while (len < n && s[len] != 0) len++;
    size_t bytes;
    stub_assert(!__builtin_add_overflow(len, (size_t)1, &bytes));
    char *copy = (char *)xmalloc(bytes);
    for (size_t i = 0; i < len; i++) copy[i] = s[i];
    copy[len] = 0;
    return copy;
}

char16_t *str16_dup_n(const char16_t *s, size_t n) {
    if (!s) return NULL;
    size_t len = 0;
    while (len < n && s[len] != 0) len++;
    // len units exist in memory, so (len + 1) * 2 bytes cannot overflow.
    char16_t *copy = (char16_t *)xmalloc((len + 1) * sizeof(char16_t));
    for (size_t i = 0; i < len; i++) copy[i] = s[i];
    copy[len] = 0;
    return copy;
}

const char16_t *endswith_no_case_internal(const char16_t *s, const char16_t *suffix) {
    stub_assert(suffix);
    if (!s) return NULL;

    size_t len = str16_len(s), suffix_len = str16_len(suffix);
    if (suffix_len == 0) return s + len;
    if (suffix_len > len) return NULL;
    // For "linux.efi" and ".EFI" the tail starts at 9 - 4 = 5. It shares the NUL of s, so a
    // whole-string comparison is enough.
    const char16_t *tail = s + len - suffix_len;
    return nocase_compare16(tail, suffix) == 0 ? tail : NULL;
}

char16_t *utf8_to_utf16_dup_n(const char *s, size_t n) {
    if (!s || n == 0) return NULL;

    size_t units, bytes;
    // Here n sizes the buffer, so SIZE_MAX fails the assertion, unlike in the dup functions above.
    // A UTF-8 sequence never needs more UTF-16 units than it has bytes.
    stub_assert(!__builtin_add_overflow(n, (size_t)1, &units));
    stub_assert(!__builtin_mul_overflow(units, sizeof(char16_t), &bytes));
    char16_t *out = (char16_t *)xmalloc(bytes);
    utf8_to_utf16(s, n, out);
    return out;
}

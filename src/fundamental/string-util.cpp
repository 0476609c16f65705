// String lengths, comparisons and the UTF-8 decoder. Nothing here allocates or
// asserts: the stub's copies and checks live in src/boot/string-pool.cpp.
#include "string-util.h"

size_t str8_len(const char *s) {
    size_t n = 0;
    while (s[n] != 0) n++;
    return n;
}

size_t str16_len(const char16_t *s) {
    size_t n = 0;
    while (s[n] != 0) n++;
    return n;
}

static int sign_of(int d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

// Every comparison orders NULL first by comparing the pointers themselves.
static int compare_null(const void *a, const void *b) { return a == b ? 0 : a == NULL ? -1 : 1; }

static char16_t fold_ascii16(char16_t c) { return c >= u'A' && c <= u'Z' ? (char16_t)(c - u'A' + u'a') : c; }

static int compare16(const char16_t *a, const char16_t *b, bool fold) {
    if (!a || !b) return compare_null(a, b);
    for (;; a++, b++) {
        char16_t x = fold ? fold_ascii16(*a) : *a;
        char16_t y = fold ? fold_ascii16(*b) : *b;
        if (x != y) return x < y ? -1 : 1;
        if (x == 0) return 0;
    }
}

int str16_sort_compare(const char16_t *a, const char16_t *b) { return compare16(a, b, false); }

int str16_sort_compare_addons(const char16_t *a, const char16_t *b) { return str16_sort_compare(a, b); }

int nocase_compare16(const char16_t *a, const char16_t *b) { return compare16(a, b, true); }

int str8_compare_n(const char *a, const char *b, size_t n) {
    if (!a || !b) return compare_null(a, b);
    for (size_t i = 0; i < n; i++) {
        int8_t x = (int8_t)a[i], y = (int8_t)b[i];
        if (x != y) return sign_of(x - y);
        if (x == 0) return 0;
    }
    return 0;
}

// Length of the sequence that `lead` opens and the value bits it carries; 0 for
// a byte that cannot start one (a continuation byte, 0xFE, 0xFF).
static size_t utf8_sequence_length(uint8_t lead, uint32_t *ret_bits) {
    if (lead < 0x80) {
        *ret_bits = lead;
        return 1;
    }
    static const struct {
        uint8_t mask, value;
        size_t length;
    } leads[] = {
        {0xE0, 0xC0, 2}, {0xF0, 0xE0, 3}, {0xF8, 0xF0, 4}, {0xFC, 0xF8, 5}, {0xFE, 0xFC, 6},
    };
    for (const auto &l : leads)
        if ((lead & l.mask) == l.value) {
            *ret_bits = lead & (uint8_t)~l.mask;
            return l.length;
        }
    return 0;
}

size_t utf8_to_utf16(const char *s, size_t n, char16_t *out) {
    const uint8_t *in = (const uint8_t *)s;

    size_t i = 0, j = 0;
    while (i < n && in[i] != 0) {
        uint32_t value;
        size_t length = utf8_sequence_length(in[i], &value);
        if (length == 0) {
            i++;  // stray byte
            continue;
        }
        if (length > n - i) break;  // cut off: nothing of it is written

        bool valid = true;
        for (size_t k = 1; k < length; k++) {
            if ((in[i + k] & 0xC0) != 0x80) {
                valid = false;
                break;
            }
            value = (value << 6) | (in[i + k] & 0x3F);
        }
        i += length;
        if (!valid) continue;
        // Only the basic plane outside the surrogates fits one unit.
        if (value <= 0xD7FF || (value >= 0xE000 && value <= 0xFFFF)) out[j++] = (char16_t)value;
    }
    out[j] = 0;
    return j;
}

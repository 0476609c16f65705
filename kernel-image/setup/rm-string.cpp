/*
 * Supplies the memory, string and number routines that the setup program uses in place of a C
 * library. They keep no state and take no heap; callers provide the buffers and valid pointers.
 */
#include "rm-setup.h"

// The loops must stay loops: the real-mode build's memcpy and memset are
// these very routines.
#define RM_NO_BUILTINS __attribute__((no_builtin))

// If the compiler turned this loop into a memcpy call, the real-mode memcpy would forward back
// here without end.
RM_NO_BUILTINS void *rm_memcpy(void *dest, const void *src, size_t count) {
    uint8_t *d = (uint8_t *)dest;
    const uint8_t *s = (const uint8_t *)src;
    for (; count >= 4; count -= 4, d += 4, s += 4) __builtin_memcpy_inline(d, s, 4);
    while (count--) *d++ = *s++;
    return dest;
}

RM_NO_BUILTINS void *rm_memset(void *dest, int value, size_t count) {
    uint8_t *d = (uint8_t *)dest;
    // Repeats the low byte four times: 0x20 becomes 0x20202020.
    uint32_t word = 0x01010101u * (uint8_t)value;
    for (; count >= 4; count -= 4, d += 4) __builtin_memcpy_inline(d, &word, 4);
    while (count--) *d++ = (uint8_t)value;
    return dest;
}

int rm_strcmp(const char *a, const char *b) {
    while (*a && *a == *b) a++, b++;
    return (uint8_t)*a - (uint8_t)*b;
}

int rm_strncmp(const char *a, const char *b, size_t count) {
    for (; count; count--, a++, b++) {
        if (*a != *b) return (uint8_t)*a - (uint8_t)*b;
        if (!*a) break;
    }
    return 0;
}

size_t rm_strnlen(const char *s, size_t max) {
    size_t n = 0;
    while (n < max && s[n]) n++;
    return n;
}

size_t rm_strlen(const char *s) { return rm_strnlen(s, (size_t)-1); }

bool rm_is_hex_digit(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

static unsigned digit_value(char c) {
    if (c >= '0' && c <= '9') return (unsigned)(c - '0');
    char lower = (char)(c | 0x20);
    if (lower >= 'a' && lower <= 'z') return (unsigned)(lower - 'a' + 10);
    return 36;
}

uint64_t rm_parse_number(const char *s, const char **end, unsigned base) {
    if (base == 0) {
        // The prefix counts only with a digit after it: "0xg" is read as octal, gives 0 and stops
        // at the x.
        if (s[0] == '0' && (s[1] | 0x20) == 'x' && rm_is_hex_digit(s[2])) {
            base = 16;
            s += 2;
        } else {
            base = s[0] == '0' ? 8 : 10;
        }
    } else if (base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x') {
        s += 2;
    }
    uint64_t value = 0;
    // The terminator has digit value 36, so it ends the loop for bases up to 36. Overflow wraps
    // modulo 2^64.
    for (unsigned d; (d = digit_value(*s)) < base; s++) value = value * base + d;
    if (end) *end = s;
    return value;
}

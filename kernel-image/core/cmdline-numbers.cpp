// Number parsers of the command-line helpers.
#include "cmdline.h"

static uint32_t digit_value(char c) {
    if (c >= '0' && c <= '9') return (uint32_t)(c - '0');
    if (c >= 'a' && c <= 'f') return (uint32_t)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (uint32_t)(c - 'A' + 10);
    return 99;
}

static bool has_hex_prefix(const char *text) { return text[0] == '0' && (text[1] == 'x' || text[1] == 'X'); }

// Base detection: "0x" followed by a hex digit is 16, a leading 0 is 8, else
// 10. An explicit base 16 skips "0x" even without a digit after it.
static const char *select_base(const char *text, uint32_t *base) {
    if (*base == 0) {
        if (has_hex_prefix(text) && digit_value(text[2]) < 16) {
            *base = 16;
            return text + 2;
        }
        *base = text[0] == '0' ? 8 : 10;
        return text;
    }
    if (*base == 16 && has_hex_prefix(text)) return text + 2;
    return text;
}

uint64_t parse_number_auto_base(const char *text, char **end, uint32_t base) {
    text = select_base(text, &base);
    uint64_t value = 0;
    for (uint32_t d; (d = digit_value(*text)) < base; text++) value = value * base + d;
    if (end) *end = (char *)text;
    return value;
}

int64_t parse_signed_number(const char *text, char **end, uint32_t base) {
    // Negated as unsigned: "-9223372036854775808" is INT64_MIN, and larger
    // magnitudes wrap as the unsigned parse does.
    if (*text == '-') return (int64_t)(0 - parse_number_auto_base(text + 1, end, base));
    return (int64_t)parse_number_auto_base(text, end, base);
}

int parse_number_checked(const char *text, uint32_t base, uint64_t *value) {
    if (*text == '+') text++;
    text = select_base(text, &base);
    const char *digits = text;
    uint64_t result = 0;
    bool overflow = false;
    for (uint32_t d; (d = digit_value(*text)) < base; text++) {
        if (result > (UINT64_MAX - d) / base) overflow = true;
        result = result * base + d;
    }
    if (overflow) return ERR_RANGE;
    if (text == digits) return ERR_INVALID;
    if (*text == '\n') text++;
    if (*text) return ERR_INVALID;
    *value = result;
    return 0;
}

int parse_ulong_checked(const char *text, uint32_t base, uint64_t *value) {
    return parse_number_checked(text, base, value);
}

/*
 * Expands a format string into a bounded buffer while counting the length the complete text would
 * have. format_message_v parses one conversion at a time into flags, width and precision, then
 * passes it to the emit functions, which write through a shared output object. Bounds are
 * therefore checked only in that object, and the closing NUL is stored once the loop ends.
 * halt_with_formatted_message runs the same path on a static buffer before it stops.
 */
#include "format.h"

#include <stdint.h>

#include "console.h"

namespace {

enum : uint32_t {
    FLAG_LEFT = 1,
    FLAG_PLUS = 2,
    FLAG_SPACE = 4,
    FLAG_ALT = 8,
    FLAG_ZERO = 16,
};

constexpr int32_t NO_PRECISION = -1;

struct output {
    char *buffer;
    size_t size;
    size_t count;  // characters of the complete output so far

    void put(char c) {
        // The count grows even when nothing is stored, which gives the caller the full length.
        // With size 0 the buffer is not touched.
        if (count < size) buffer[count] = c;
        count++;
    }
    void repeat(char c, int64_t times) {
        for (; times > 0; times--) put(c);
    }
    // A multi-byte sequence goes in whole, before the last index, or leaves a
    // NUL where it would have started.
    void put_sequence(const char *bytes, size_t length) {
        // The strict comparison keeps the last index free for the NUL. With size 8 and count 5,
        // three bytes do not fit: index 5 gets a NUL and the count becomes 8, so nothing later can
        // be stored behind the gap.
        if (count + length < size) {
            for (size_t i = 0; i < length; i++) buffer[count + i] = bytes[i];
        } else if (count < size) {
            buffer[count] = '\0';
        }
        count += length;
    }
};

struct conversion {
    uint32_t flags;
    int64_t width;
    int32_t precision;  // NO_PRECISION when absent
};

// 64-bit decimal without 64-bit division: 16-bit parts recombined in base
// 10,000 (2^16 = 6*10^4 + 5536, 2^32 = 42*10^8 + 9496*10^4 + 7296,
// 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656). Digits go right to left
// ending at `end`; returns the first significant digit (value 0: no digits).
char *decimal_digits(uint64_t value, char *end) {
    // Each sum collects what the four parts add to one base-10,000 group. For 65536 only a1 is 1,
    // so the sums are 5536 and 6 and the digits read 00065536 before the zeros are skipped. The
    // largest sum stays below 2^32, so 32-bit arithmetic is enough.
    uint32_t a0 = (uint32_t)value & 0xffff, a1 = (uint32_t)(value >> 16) & 0xffff;
    uint32_t a2 = (uint32_t)(value >> 32) & 0xffff, a3 = (uint32_t)(value >> 48) & 0xffff;
    uint32_t sums[4] = {
        a0 + 5536 * a1 + 7296 * a2 + 656 * a3,
        6 * a1 + 9496 * a2 + 7671 * a3,
        42 * a2 + 4749 * a3,
        281 * a3,
    };
    char *p = end;
    uint32_t carry = 0;
    for (uint32_t group = 0; group < 5; group++) {
        // The fifth group is carry alone. UINT64_MAX fills it with 1844, so 20 bytes must be
        // available before `end`.
        uint32_t q = carry + (group < 4 ? sums[group] : 0);
        uint32_t low = q % 10000;
        carry = q / 10000;
        for (int i = 0; i < 4; i++, low /= 10) *--p = (char)('0' + low % 10);
    }
    while (p < end && *p == '0') p++;
    return p;
}

// Octal or hexadecimal digits by shifting.
char *power_of_two_digits(uint64_t value, uint32_t shift, bool upper, char *end) {
    const char *letters = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char *p = end;
    // The mask is 7 for octal and 15 for hexadecimal. Value 0 yields no digits; emit_number
    // supplies the zero.
    for (uint64_t mask = (1u << shift) - 1; value; value >>= shift) *--p = letters[value & mask];
    return p;
}

void emit_number(output *out, conversion spec, uint64_t magnitude, char sign, char kind) {
    // 22 octal digits is the longest a 64-bit value gets.
    char scratch[24];
    char *end = scratch + sizeof(scratch);
    char *digits;
    if (kind == 'o')
        digits = power_of_two_digits(magnitude, 3, false, end);
    else if (kind == 'x' || kind == 'X' || kind == 'p')
        digits = power_of_two_digits(magnitude, 4, kind == 'X', end);
    else
        digits = decimal_digits(magnitude, end);
    int64_t digit_count = end - digits;

    // Here `minimum` is the number of digit positions to print. The default of 1 turns value 0
    // into "0", while an explicit precision of 0 prints no digit for it.
    int64_t minimum = spec.precision == NO_PRECISION ? 1 : spec.precision;
    if (digit_count > minimum) minimum = digit_count;

    const char *prefix = "";
    if (spec.flags & FLAG_ALT) {
        // Octal needs one more zero only when the precision has not already added one: 8 gives
        // "010" with %#o and also with %#.3o.
        if (kind == 'o' && digit_count == minimum) minimum++;
        if ((kind == 'x' || kind == 'p') && minimum > 0) prefix = "0x";
        if (kind == 'X' && minimum > 0) prefix = "0X";
    }
    int64_t prefix_length = prefix[0] ? 2 : 0;
    int64_t remaining = spec.width - prefix_length - (sign ? 1 : 0);

    // Zero fill widens the digits rather than the padding, so it lands after the sign: %+06d of 42
    // leaves 5 positions and prints "+00042". An explicit precision turns it off.
    if ((spec.flags & FLAG_ZERO) && !(spec.flags & FLAG_LEFT) && spec.precision == NO_PRECISION && remaining > minimum)
        minimum = remaining;

    // Negative when the number is wider than its field; repeat then emits nothing.
    int64_t padding = remaining - minimum;
    if (!(spec.flags & FLAG_LEFT)) out->repeat(' ', padding);
    if (sign) out->put(sign);
    for (const char *p = prefix; *p; p++) out->put(*p);
    out->repeat('0', minimum - digit_count);
    for (char *p = digits; p < end; p++) out->put(*p);
    if (spec.flags & FLAG_LEFT) out->repeat(' ', padding);
}

void emit_padded_bytes(output *out, conversion spec, const char *text, int64_t length) {
    if (!(spec.flags & FLAG_LEFT)) out->repeat(' ', spec.width - length);
    for (int64_t i = 0; i < length; i++) out->put(text[i]);
    if (spec.flags & FLAG_LEFT) out->repeat(' ', spec.width - length);
}

void emit_string(output *out, conversion spec, const char *text) {
    // The replacement text appears whole or not at all: a precision of 3 gives an empty string,
    // not "(nu".
    if (!text) text = spec.precision == NO_PRECISION || spec.precision >= 6 ? "(null)" : "";
    int64_t length = 0;
    while ((spec.precision == NO_PRECISION || length < spec.precision) && text[length]) length++;
    emit_padded_bytes(out, spec, text, length);
}

bool is_high_surrogate(uint32_t unit) { return (unit & 0xfc00) == 0xd800; }
bool is_low_surrogate(uint32_t unit) { return (unit & 0xfc00) == 0xdc00; }

// Measuring pass: how many units and UTF-8 bytes fit within the precision.
// The precision is checked before each unit is read, so a counted text
// (precision = its UTF-8 length) is never read past its end.
void measure_wide(const char16_t *text, int32_t precision, size_t *units, int64_t *bytes) {
    int64_t limit = precision == NO_PRECISION ? INT64_MAX : precision;
    size_t n = 0;
    int64_t length = 0;
    while (length < limit) {
        uint32_t unit = text[n];
        if (!unit) break;
        // A lone surrogate counts as 3 bytes, the length of the U+FFFD that emit_wide puts in its
        // place.
        int64_t need = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        if (length + need > limit) break;
        size_t consumed = 1;
        if (is_high_surrogate(unit)) {
            // Exactly reaching the limit: the pair test would read a unit
            // that may lie past the counted text.
            if (length + need == limit) break;
            // A pair takes two units but 4 bytes, so it is counted whole or left out whole.
            if (is_low_surrogate(text[n + 1])) {
                need = 4;
                consumed = 2;
                if (length + need > limit) break;
            }
        }
        n += consumed;
        length += need;
    }
    *units = n;
    *bytes = length;
}

void emit_utf8(output *out, uint32_t code) {
    char bytes[4];
    size_t length;
    if (code < 0x80) {
        out->put((char)code);
        return;
    }
    if (code < 0x800) {
        bytes[0] = (char)(0xc0 | code >> 6);
        length = 2;
    } else if (code < 0x10000) {
        // U+20AC becomes e2 82 ac: the top 4 bits, the middle 6, and the low 6 stored by the
        // shared line below.
        bytes[0] = (char)(0xe0 | code >> 12);
        bytes[1] = (char)(0x80 | ((code >> 6) & 0x3f));
        length = 3;
    } else {
        bytes[0] = (char)(0xf0 | code >> 18);
        bytes[1] = (char)(0x80 | ((code >> 12) & 0x3f));
        bytes[2] = (char)(0x80 | ((code >> 6) & 0x3f));
        length = 4;
    }
    bytes[length - 1] = (char)(0x80 | (code & 0x3f));
    out->put_sequence(bytes, length);
}

void emit_wide(output *out, conversion spec, const char16_t *text) {
    if (!text) {
        emit_string(out, spec, nullptr);
        return;
    }
    size_t units;
    int64_t bytes;
    // Measured before any output because right alignment needs the length first. Width counts
    // UTF-8 bytes, so a two-byte character in %5ls gets three spaces.
    measure_wide(text, spec.precision, &units, &bytes);
    if (!(spec.flags & FLAG_LEFT)) out->repeat(' ', spec.width - bytes);
    for (size_t i = 0; i < units; i++) {
        uint32_t unit = text[i];
        // The units bound keeps the pair test inside the measured text. D83D DE00 gives 0x10000 +
        // 0xf400 + 0x200 = 0x1f600.
        if (is_high_surrogate(unit) && i + 1 < units && is_low_surrogate(text[i + 1])) {
            emit_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (text[i + 1] - 0xdc00));
            i++;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            emit_utf8(out, 0xfffd);
        } else {
            emit_utf8(out, unit);
        }
    }
    if (spec.flags & FLAG_LEFT) out->repeat(' ', spec.width - bytes);
}

int32_t read_decimal(const char **format) {
    int32_t value = 0;
    while (**format >= '0' && **format <= '9') {
        // Once the value reaches 100,000,000, further digits are consumed but ignored, so the
        // result stays at or below 999,999,999 and cannot overflow. No digits at all give 0, which
        // makes "%.s" a precision of 0.
        if (value < 100000000) value = value * 10 + (**format - '0');
        (*format)++;
    }
    return value;
}

}  // namespace

int format_message_v(char *buffer, size_t size, const char *format, va_list caller_args) {
    va_list args;
    va_copy(args, caller_args);
    output out{buffer, size, 0};

    for (;;) {
        char c = *format++;
        if (!c) break;
        if (c != '%') {
            out.put(c);
            continue;
        }
        if (*format == '%') {
            format++;
            out.put('%');
            continue;
        }

        conversion spec{0, 0, NO_PRECISION};
        // Flags may repeat and come in any order. A leading 0 is taken here, so it never starts a
        // width.
        for (;; format++) {
            if (*format == '-')
                spec.flags |= FLAG_LEFT;
            else if (*format == '+')
                spec.flags |= FLAG_PLUS;
            else if (*format == ' ')
                spec.flags |= FLAG_SPACE;
            else if (*format == '#')
                spec.flags |= FLAG_ALT;
            else if (*format == '0')
                spec.flags |= FLAG_ZERO;
            else
                break;
        }
        if (*format == '*') {
            format++;
            // Held in 64 bits so that negating the smallest int does not overflow.
            int64_t width = va_arg(args, int);
            if (width < 0) {
                spec.flags |= FLAG_LEFT;
                width = -width;
            }
            spec.width = width;
        } else {
            spec.width = read_decimal(&format);
        }
        if (*format == '.') {
            format++;
            if (*format == '*') {
                format++;
                int precision = va_arg(args, int);
                spec.precision = precision < 0 ? NO_PRECISION : precision;
            } else {
                spec.precision = read_decimal(&format);
            }
        }
        int length = 0;  // -2 hh, -1 h, 0 none, 1 l, 2 ll
        if (*format == 'h') {
            format++;
            length = -1;
            if (*format == 'h') {
                format++;
                length = -2;
            }
        } else if (*format == 'l') {
            format++;
            length = 1;
            if (*format == 'l') {
                format++;
                length = 2;
            }
        }

        // A format that ends inside a conversion yields its NUL here and takes the default branch,
        // so the loop does not read past the terminator.
        char kind = *format++;
        switch (kind) {
        case 'd':
        case 'i': {
            int64_t value;
            if (length >= 1)
                value = va_arg(args, long long);
            else if (length == -1)
                value = (int16_t)va_arg(args, int);
            else if (length == -2)
                value = (int8_t)va_arg(args, int);
            else
                value = va_arg(args, int);
            char sign = value < 0 ? '-' : (spec.flags & FLAG_PLUS) ? '+' : (spec.flags & FLAG_SPACE) ? ' ' : 0;
            // Negated as unsigned, so INT64_MIN gives 2^63 without signed overflow.
            uint64_t magnitude = value < 0 ? 0 - (uint64_t)value : (uint64_t)value;
            spec.flags &= ~FLAG_ALT;
            emit_number(&out, spec, magnitude, sign, 'd');
            break;
        }
        case 'u':
        case 'o':
        case 'x':
        case 'X': {
            uint64_t value;
            if (length >= 1)
                value = va_arg(args, unsigned long long);
            else if (length == -1)
                value = (uint16_t)va_arg(args, unsigned int);
            else if (length == -2)
                value = (uint8_t)va_arg(args, unsigned int);
            else
                value = va_arg(args, unsigned int);
            if (kind == 'u') spec.flags &= ~FLAG_ALT;
            emit_number(&out, spec, value, 0, kind);
            break;
        }
        case 'p': {
            uint64_t value = (uint64_t)(uintptr_t)va_arg(args, void *);
            // Pointers print all 16 digits unless a precision is given; "0x" appears only with the
            // # flag.
            if (spec.precision == NO_PRECISION) spec.precision = 16;
            emit_number(&out, spec, value, 0, 'p');
            break;
        }
        case 'c': {
            int value = va_arg(args, int);
            if (length >= 1) {
                // Wrapped as a terminated one-unit text so that emit_wide does the conversion: a
                // surrogate becomes U+FFFD, and value 0 prints only padding.
                char16_t units[2] = {(char16_t)(value & 0xffff), 0};
                emit_wide(&out, spec, units);
            } else {
                char byte = (char)value;
                spec.precision = NO_PRECISION;
                // The explicit length lets a zero byte through as a character.
                emit_padded_bytes(&out, spec, &byte, 1);
            }
            break;
        }
        case 's':
            if (length >= 1)
                emit_wide(&out, spec, va_arg(args, const char16_t *));
            else
                emit_string(&out, spec, va_arg(args, const char *));
            break;
        default:
            // Not a conversion this formatter knows: the output ends here.
            goto done;
        }
    }
done:
    va_end(args);
    // Cut text loses its last stored character to the NUL. The size test also keeps size - 1 from
    // wrapping.
    if (size) buffer[out.count < size - 1 ? out.count : size - 1] = '\0';
    return (int)out.count;
}

void halt_with_formatted_message(const char *format, ...) {
    static char message[1024];
    va_list args;
    va_start(args, format);
    int length = format_message_v(message, sizeof(message), format, args);
    va_end(args);
    // Past 1023 the text was cut: its last stored byte is what may be a newline.
    int last = (length < (int)sizeof(message) ? length : (int)sizeof(message) - 1) - 1;
    // "abc\n" has length 4, so index 3 is tested. Empty text gives -1 and is skipped.
    if (last >= 0 && message[last] == '\n') message[last] = '\0';
    report_fatal_error(message);
}

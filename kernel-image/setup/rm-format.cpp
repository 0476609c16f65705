// The program's printf: a small vsprintf over 32-bit numbers (no 64-bit
// division exists in this mode without a runtime library).
#include "rm-setup.h"

namespace {

// These are separate bits, so that one int can carry a conversion's flags from rm_vformat to
// format_number.
constexpr int ZEROPAD = 1, SIGN = 2, PLUS = 4, SPACE = 8, LEFT = 16, SMALL = 32, SPECIAL = 64;

// Leaves *s on the first character that is not a digit, where the caller goes on parsing.
int skip_atoi(const char **s) {
    int i = 0;
    while (**s >= '0' && **s <= '9') i = i * 10 + *((*s)++) - '0';
    return i;
}

// Writes the padded number at str and returns the position after it, without a terminator. Here
// size is the field width still unspent and precision the minimum number of digits; -1 means not
// given for both.
char *format_number(char *str, uint32_t num, int base, int size, int precision, int type) {
    static const char digits[] = "0123456789ABCDEF";
    char tmp[66];
    // ORed into each digit: 'A' (0x41) becomes 'a' (0x61), while '0' to '9' already have this bit
    // and do not change.
    char locase = (type & SMALL) ? 0x20 : 0;
    // Zeros added on the right would change the value, so left alignment cancels zero padding.
    if (type & LEFT) type &= ~ZEROPAD;
    char c = (type & ZEROPAD) ? '0' : ' ';
    char sign = 0;
    if (type & SIGN) {
        if ((int32_t)num < 0) {
            sign = '-';
            // Negated in 64 bits, because -2147483648 has no positive counterpart in int32_t.
            num = (uint32_t) - (int64_t)(int32_t)num;
            size--;
        } else if (type & PLUS) {
            sign = '+';
            size--;
        } else if (type & SPACE) {
            sign = ' ';
            size--;
        }
    }
    if (type & SPECIAL) size -= base == 16 ? 2 : base == 8 ? 1 : 0;
    int i = 0;
    // The loop below yields no digit for 0, so it is stored here.
    if (num == 0) tmp[i++] = '0';
    while (num != 0) {
        tmp[i++] = (char)(digits[num % (uint32_t)base] | locase);
        num /= (uint32_t)base;
    }
    if (i > precision) precision = i;
    // What remains is pure padding, and only one of the three size loops spends it, since each
    // leaves size negative. "%5d" of -42: the sign leaves 4, the digits 2, so two spaces come
    // before "-42". "%08x" of 0x2a puts six zeros after the sign position instead.
    size -= precision;
    if (!(type & (ZEROPAD | LEFT)))
        while (size-- > 0) *str++ = ' ';
    if (sign) *str++ = sign;
    if (type & SPECIAL) {
        if (base == 8) {
            *str++ = '0';
        } else if (base == 16) {
            *str++ = '0';
            *str++ = (char)('X' | locase);
        }
    }
    if (!(type & LEFT))
        while (size-- > 0) *str++ = c;
    while (i < precision--) *str++ = '0';
    while (i-- > 0) *str++ = tmp[i];
    while (size-- > 0) *str++ = ' ';
    return str;
}

}  // namespace

// Expands fmt into buf and returns the length without the terminator. There is no size argument:
// the caller provides room for the whole result.
int rm_vformat(char *buf, const char *fmt, va_list args) {
    char *str = buf;
    for (; *fmt; fmt++) {
        if (*fmt != '%') {
            *str++ = *fmt;
            continue;
        }
        int flags = 0;
        // Each round steps to the next character first, so the loop ends with fmt on the first one
        // that is not a flag.
        for (bool more = true; more;) {
            switch (*++fmt) {
            case '-':
                flags |= LEFT;
                break;
            case '+':
                flags |= PLUS;
                break;
            case ' ':
                flags |= SPACE;
                break;
            case '#':
                flags |= SPECIAL;
                break;
            case '0':
                flags |= ZEROPAD;
                break;
            default:
                more = false;
            }
        }
        int field_width = -1;
        if (*fmt >= '0' && *fmt <= '9') {
            field_width = skip_atoi(&fmt);
        } else if (*fmt == '*') {
            fmt++;
            field_width = va_arg(args, int);
            // A negative width from '*' means left alignment: -8 acts like "%-8".
            if (field_width < 0) {
                field_width = -field_width;
                flags |= LEFT;
            }
        }
        int precision = -1;
        if (*fmt == '.') {
            fmt++;
            if (*fmt >= '0' && *fmt <= '9') {
                precision = skip_atoi(&fmt);
            } else if (*fmt == '*') {
                fmt++;
                precision = va_arg(args, int);
            }
            // After a '.' the precision is at least 0, which keeps -1 free to mean "none given";
            // the 's' case reads that as no length limit.
            if (precision < 0) precision = 0;
        }
        int qualifier = -1;
        // Only one qualifier letter is consumed, and just 'h' has an effect: 'l' and 'L' read a
        // 32-bit value like no qualifier.
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L') qualifier = *fmt++;

        int base = 10;
        switch (*fmt) {
        case 'c':
            // The decrement comes first because the character itself takes one column: "%3c" pads
            // with two spaces.
            if (!(flags & LEFT))
                while (--field_width > 0) *str++ = ' ';
            *str++ = (char)va_arg(args, int);
            while (--field_width > 0) *str++ = ' ';
            continue;
        case 's': {
            const char *s = va_arg(args, const char *);
            // The precision bounds the scan as well, so a string without a terminator can be
            // printed with "%.4s".
            int len = (int)rm_strnlen(s, precision < 0 ? (size_t)-1 : (size_t)precision);
            if (!(flags & LEFT))
                while (len < field_width--) *str++ = ' ';
            for (int i = 0; i < len; ++i) *str++ = *s++;
            while (len < field_width--) *str++ = ' ';
            continue;
        }
        case 'p':
            if (field_width == -1) {
                // A pointer without a width gets eight zero-padded digits, in upper case as SMALL
                // is not set.
                field_width = 2 * (int)sizeof(uint32_t);
                flags |= ZEROPAD;
            }
            str = format_number(str, (uint32_t)(uintptr_t)va_arg(args, void *), 16, field_width, precision, flags);
            continue;
        case 'n':
            *va_arg(args, int *) = (int)(str - buf);
            continue;
        case '%':
            *str++ = '%';
            continue;
        case 'o':
            base = 8;
            break;
        case 'x':
            flags |= SMALL;
            [[fallthrough]];
        case 'X':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= SIGN;
            break;
        case 'u':
            break;
        default:
            *str++ = '%';
            // A format that ends in a lone '%' stops at its terminator.
            if (*fmt)
                *str++ = *fmt;
            else
                --fmt;
            continue;
        }
        uint32_t num;
        if (qualifier == 'h') {
            // Varargs promote a short to int, so the value is cut back to 16 bits and widened
            // again by sign: 0xffff prints as -1 with "%hd" and 65535 with "%hu".
            num = (uint16_t)va_arg(args, int);
            if (flags & SIGN) num = (uint32_t)(int32_t)(int16_t)num;
        } else {
            num = (uint32_t)va_arg(args, int);
        }
        str = format_number(str, num, base, field_width, precision, flags);
    }
    *str = '\0';
    return (int)(str - buf);
}

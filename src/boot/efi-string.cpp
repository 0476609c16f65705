// The stub's printf-style formatter (8-bit format, UTF-16 output).
//
// Short messages are built in an inline buffer on the stack; longer ones grow
// into pool memory, doubling each time so that copying stays linear.
#include "efi-string.h"

#include "fundamental/string-util.h"
#include "log.h"
#include "util.h"

namespace {

// Expands a format and its arguments into UTF-16 text that is either printed on the console or
// returned in pool memory. printf_internal splits the format into plain runs, newlines and
// conversions, and handle_format_specifier collects the options of one conversion in a
// SpecifierContext before push_str or push_num appends the piece. All pieces share one
// FormatContext, which carries the output buffer, the position in the format and the argument
// list. Appending code must reserve its full size with grow_buf first, because the single writes
// are not checked.
constexpr size_t INLINE_UNITS = 128;
// Stands for "no precision given": string scans then stop only at the NUL. It has to be replaced
// by a real length before a piece is pushed.
constexpr size_t LIMIT_UNSET = SIZE_MAX;
constexpr uint64_t FIELD_MAX = 0x7FFFFFFF;  // largest width or precision

// buf may point at inline_buf in the same object, so a plain copy of this struct would still write
// into the original.
struct FormatContext {
    CHAR16 inline_buf[INLINE_UNITS];
    CHAR16 *dyn_buf;  // NULL until the first growth
    CHAR16 *buf;      // inline_buf or dyn_buf
    size_t n_buf;     // capacity of buf in code units
    size_t n;         // code units written; always below n_buf
    // Read only by %m.
    EFI_STATUS status;
    const char *format;
    // Kept here so that a '*' read in a helper and the conversion's own argument advance the same
    // list.
    va_list args;
};

struct SpecifierContext {
    size_t width;
    size_t len;  // precision, or the units a string piece copies
    bool pad_zero;
    bool align_left;
    bool alternative_form;
    bool long_arg;
    bool longlong_arg;
    bool have_precision;
    // push_str takes wstr when both strings are set.
    const char *str;
    const CHAR16 *wstr;
    bool is_signed;
    bool lowercase;
    unsigned base;
    char sign_pad;  // 0, ' ', '+' or '-'
};

// Indexed by the status code without its error bit, so the order must follow the UEFI error
// numbers: 14 is "Not found".
const char *const error_texts[] = {
    "Error",
    "Load error",
    "Invalid parameter",
    "Unsupported",
    "Bad buffer size",
    "Buffer too small",
    "Not ready",
    "Device error",
    "Write protected",
    "Out of resources",
    "Volume corrupt",
    "Volume full",
    "No media",
    "Media changed",
    "Not found",
    "Access denied",
    "No response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP error",
    "TFTP error",
    "Protocol error",
    "Incompatible version",
    "Security violation",
    "CRC error",
    "End of media",
    "Reserved (29)",
    "Reserved (30)",
    "End of file",
    "Invalid language",
    "Compromised data",
    "IP address conflict",
    "HTTP error",
};

// Indexed directly by statuses without the error bit.
const char *const warning_texts[] = {
    "Success",          "Unknown glyph", "Delete failure", "Write failure",
    "Buffer too small", "Stale data",    "File system",    "Reset required",
};

size_t max_size(size_t a, size_t b) { return a > b ? a : b; }

}  // namespace

// NULL for a code outside the tables, which makes %m print the number instead.
const char *status_to_string(EFI_STATUS status) {
    if (EFI_ERROR(status)) {
        EFI_STATUS code = status & ~EFI_ERROR_BIT;
        if (code < sizeof(error_texts) / sizeof(error_texts[0])) return error_texts[code];
        return NULL;
    }
    if (status < sizeof(warning_texts) / sizeof(warning_texts[0])) return warning_texts[status];
    return NULL;
}

// Makes room for `need` more units, keeping one free for the closing NUL.
void grow_buf(FormatContext *ctx, size_t need) {
    stub_assert(ctx);

    size_t total;
    // The asserted expression also computes total, so it has to be evaluated in every build; the
    // same holds for the two multiplications below.
    stub_assert(!__builtin_add_overflow(ctx->n, need, &total));
    // Strictly less, so that the NUL still fits: with 120 of 128 units used, 7 more stay in place,
    // while 8 more make a total of 128 and move the text to 256 units.
    if (total < ctx->n_buf) return;

    size_t n_buf, n_bytes;
    stub_assert(!__builtin_mul_overflow(total, (size_t)2, &n_buf));
    stub_assert(!__builtin_mul_overflow(n_buf, sizeof(CHAR16), &n_bytes));

    CHAR16 *grown = (CHAR16 *)xmalloc(n_bytes);
    for (size_t i = 0; i < ctx->n; i++) grown[i] = ctx->buf[i];
    // Freed only after the copy, since buf may be this very block.
    free_pool(ctx->dyn_buf);
    ctx->dyn_buf = ctx->buf = grown;
    ctx->n_buf = n_buf;
}

static void push_padding(FormatContext *ctx, size_t padding) {
    for (size_t i = 0; i < padding; i++) ctx->buf[ctx->n++] = u' ';
}

// Appends a string piece: sp->len units of sp->str or sp->wstr, padded with
// spaces to sp->width.
void push_str(FormatContext *ctx, SpecifierContext *sp) {
    stub_assert(ctx);
    stub_assert(sp);
    stub_assert(sp->str || sp->wstr);

    size_t padding = sp->width > sp->len ? sp->width - sp->len : 0;
    // Padding and text together come to the larger of the two values.
    grow_buf(ctx, max_size(sp->width, sp->len));

    if (!sp->align_left) push_padding(ctx, padding);
    if (sp->wstr)
        for (size_t i = 0; i < sp->len; i++) ctx->buf[ctx->n++] = sp->wstr[i];
    else
        // Bytes widen as signed values: 0x80..0xFF become 0xFF80..0xFFFF.
        for (size_t i = 0; i < sp->len; i++) ctx->buf[ctx->n++] = (CHAR16)(int16_t)(int8_t)sp->str[i];
    if (sp->align_left) push_padding(ctx, padding);

    stub_assert(ctx->n < ctx->n_buf);
}

// Appends a number piece; sp->len is the precision.
void push_num(FormatContext *ctx, SpecifierContext *sp, uint64_t u) {
    stub_assert(ctx);
    stub_assert(sp);
    stub_assert(sp->base == 10 || sp->base == 16);

    const char *digits = sp->lowercase ? "0123456789abcdef" : "0123456789ABCDEF";

    if (u == 0 && sp->len == 0) return;

    if (sp->is_signed && (int64_t)u < 0) {
        sp->sign_pad = '-';
        u = 0 - u;  // the magnitude, the most negative value included
    }

    // Enough for the longest case, the 20 decimal digits of the largest 64-bit value.
    CHAR16 tmp[32];
    size_t n_digits = 0;
    // Digits come out lowest first and are written back in reverse below. Testing at the end gives
    // zero its one digit.
    do {
        tmp[n_digits++] = (CHAR16)digits[u % sp->base];
        u /= sp->base;
    } while (u > 0);

    size_t prefix = (sp->sign_pad != 0 ? 1 : 0) + (sp->alternative_form ? 2 : 0);
    // For "%#08x" with 0x1f there are 2 digits and a prefix of 2, so body is 4. Zero padding
    // raises it to 8, and the 4 missing places become zeros behind the prefix: "0x00001f".
    size_t body = max_size(sp->len, n_digits) + prefix;
    size_t spaces = 0;
    if (sp->pad_zero)
        body = max_size(body, sp->width);
    else if (sp->width > body)
        spaces = sp->width - body;

    grow_buf(ctx, max_size(sp->width, body));

    if (!sp->align_left) push_padding(ctx, spaces);
    if (sp->sign_pad != 0) ctx->buf[ctx->n++] = (CHAR16)sp->sign_pad;
    if (sp->alternative_form) {
        ctx->buf[ctx->n++] = u'0';
        ctx->buf[ctx->n++] = sp->lowercase ? u'x' : u'X';
    }
    // Zeros go between the prefix and the digits, so that sign and "0x" stay in front.
    for (size_t i = prefix + n_digits; i < body; i++) ctx->buf[ctx->n++] = u'0';
    while (n_digits > 0) ctx->buf[ctx->n++] = tmp[--n_digits];
    if (sp->align_left) push_padding(ctx, spaces);

    stub_assert(ctx->n < ctx->n_buf);
}

// Reads the decimal digits at ctx->format into a width or precision.
static size_t parse_field_number(FormatContext *ctx) {
    uint64_t value = 0;
    while (*ctx->format >= '0' && *ctx->format <= '9') {
        // Tested at each digit, so 2147483648 is refused at its last one. Without digits the
        // result is 0.
        if (__builtin_mul_overflow(value, (uint64_t)10, &value) ||
            __builtin_add_overflow(value, (uint64_t)(*ctx->format - '0'), &value) || value > FIELD_MAX)
            stub_assert_not_reached();
        ctx->format++;
    }
    return (size_t)value;
}

// The int argument of a '*'; its magnitude is taken in 64 bits so that the most
// negative int is refused rather than negated.
static uint64_t parse_field_argument(FormatContext *ctx, bool *ret_negative) {
    int64_t value = va_arg(ctx->args, int);
    *ret_negative = value < 0;
    // Negating in 64 bits is exact: -2147483648 becomes 2147483648, one above FIELD_MAX.
    uint64_t magnitude = value < 0 ? (uint64_t)-value : (uint64_t)value;
    if (magnitude > FIELD_MAX) stub_assert_not_reached();
    return magnitude;
}

// Parses the rest of one conversion (ctx->format just past the '%') and
// appends its piece. Returns with ctx->format past the conversion character.
void handle_format_specifier(FormatContext *ctx, SpecifierContext *sp) {
    stub_assert(ctx);
    stub_assert(sp);

    for (;;) {
        char c = *ctx->format++;
        switch (c) {
        case ' ':
        case '+':
            sp->sign_pad = c;
            break;
        case '-':
            sp->align_left = true;
            break;
        case '#':
            sp->alternative_form = true;
            break;
        case '0':
            sp->pad_zero = true;
            break;
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            ctx->format--;
            sp->width = parse_field_number(ctx);
            break;
        case '*': {
            bool negative;
            uint64_t magnitude = parse_field_argument(ctx, &negative);
            if (negative) sp->align_left = true;
            sp->width = (size_t)magnitude;
            break;
        }
        case '.':
            // A '.' with neither digits nor '*' leaves the limit unset, so
            // "%.s" prints the whole string; a number takes precision 0 below.
            sp->have_precision = true;
            if (*ctx->format == '*') {
                ctx->format++;
                bool negative;
                uint64_t magnitude = parse_field_argument(ctx, &negative);
                if (negative) {
                    // A negative precision counts as none given.
                    sp->have_precision = false;
                    sp->len = LIMIT_UNSET;
                } else
                    sp->len = (size_t)magnitude;
            } else if (*ctx->format >= '0' && *ctx->format <= '9')
                sp->len = parse_field_number(ctx);
            break;
        case 'h':
            break;  // the 32-bit argument is printed whole
        case 'l':
            if (sp->long_arg)
                sp->longlong_arg = true;
            else
                sp->long_arg = true;
            break;
        case 'j':
        case 'z':
        case 't':
            sp->long_arg = true;
            break;

        case '%':
            sp->str = "%";
            sp->len = 1;
            push_str(ctx, sp);
            return;
        case 'c': {
            CHAR16 unit = (CHAR16)va_arg(ctx->args, int);
            sp->wstr = &unit;
            sp->str = NULL;
            sp->len = 1;
            push_str(ctx, sp);
            return;
        }
        case 's': {
            size_t limit = sp->len;
            if (sp->long_arg) {
                const CHAR16 *s = va_arg(ctx->args, const CHAR16 *);
                if (s) {
                    sp->wstr = s;
                    size_t len = 0;
                    while (len < limit && s[len] != 0) len++;
                    sp->len = len;
                } else
                    sp->str = "(null)";
            } else {
                const char *s = va_arg(ctx->args, const char *);
                sp->str = s ? s : "(null)";
            }
            if (sp->str) {
                size_t len = 0;
                while (len < limit && sp->str[len] != 0) len++;
                sp->len = len;
            }
            push_str(ctx, sp);
            return;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X': {
            sp->is_signed = c == 'd' || c == 'i';
            sp->base = (c == 'x' || c == 'X') ? 16 : 10;
            sp->lowercase = c == 'x';
            if (!sp->have_precision)
                sp->len = 1;
            else if (sp->len == LIMIT_UNSET)
                sp->len = 0;  // a '.' alone, as in C
            uint64_t value;
            if (sp->long_arg || sp->longlong_arg)
                value = va_arg(ctx->args, uint64_t);
            else if (sp->is_signed)
                value = (uint64_t)(int64_t)va_arg(ctx->args, int);
            else
                value = va_arg(ctx->args, unsigned);
            push_num(ctx, sp, value);
            return;
        }
        case 'p': {
            const void *p = va_arg(ctx->args, const void *);
            if (!p) {
                sp->str = "(null)";
                sp->len = 6;
                push_str(ctx, sp);
                return;
            }
            sp->alternative_form = true;
            sp->lowercase = true;
            sp->base = 16;
            sp->len = 0;
            push_num(ctx, sp, (uint64_t)(uintptr_t)p);
            return;
        }
        case 'm': {
            const char *text = status_to_string(ctx->status);
            if (text) {
                sp->str = text;
                sp->len = str8_len(text);
                push_str(ctx, sp);
                return;
            }
            sp->alternative_form = true;
            sp->lowercase = true;
            sp->base = 16;
            sp->len = 0;
            push_num(ctx, sp, ctx->status);
            return;
        }
        default:
            stub_assert_not_reached();
        }
    }
}

// Appends a run of the format's own text up to the next NUL, '\n' or '%'.
static void push_literal(FormatContext *ctx, SpecifierContext *sp) {
    size_t len = 0;
    while (ctx->format[len] != 0 && ctx->format[len] != '\n' && ctx->format[len] != '%') len++;
    // Points into the format itself. The caller has ruled out the three stop characters, so at
    // least one unit is consumed and the main loop advances.
    sp->str = ctx->format;
    sp->len = len;
    push_str(ctx, sp);
    ctx->format += len;
}

static void push_newline(FormatContext *ctx) {
    // The UEFI console needs a carriage return to go back to the first column. Only newlines of
    // the format are expanded, not those inside string arguments.
    grow_buf(ctx, 2);
    ctx->buf[ctx->n++] = u'\r';
    ctx->buf[ctx->n++] = u'\n';
    stub_assert(ctx->n < ctx->n_buf);
}

CHAR16 *printf_internal(EFI_STATUS status, const char *format, va_list args, bool allocate) {
    stub_assert(format);

    FormatContext ctx;
    ctx.dyn_buf = NULL;
    ctx.buf = ctx.inline_buf;
    ctx.n_buf = INLINE_UNITS;
    ctx.n = 0;
    ctx.status = status;
    ctx.format = format;
    // Works on a copy; the caller still has to end its own list.
    va_copy(ctx.args, args);

    while (*ctx.format != 0) {
        // Fresh for each piece, so that no flag or width carries over to the next.
        SpecifierContext sp = {};
        sp.len = LIMIT_UNSET;
        if (*ctx.format == '\n') {
            ctx.format++;
            push_newline(&ctx);
        } else if (*ctx.format == '%') {
            ctx.format++;
            handle_format_specifier(&ctx, &sp);
        } else
            push_literal(&ctx, &sp);
    }
    va_end(ctx.args);

    stub_assert(ctx.n < ctx.n_buf);
    // From here n includes the NUL, so the copy below is terminated as well.
    ctx.buf[ctx.n++] = 0;

    if (!allocate) {
        ST->ConOut->OutputString(ST->ConOut, ctx.buf);
        free_pool(ctx.dyn_buf);
        return NULL;
    }
    // The grown buffer is handed over as it is, possibly larger than the text; the caller frees
    // it.
    if (ctx.dyn_buf) return ctx.dyn_buf;

    // The inline buffer ends with this call, so short text has to move to pool memory.
    CHAR16 *copy = (CHAR16 *)xmalloc(ctx.n * sizeof(CHAR16));
    for (size_t i = 0; i < ctx.n; i++) copy[i] = ctx.inline_buf[i];
    return copy;
}

CHAR16 *xprintf16(const char *format, ...) {
    va_list args;
    va_start(args, format);
    // With this fixed status, %m in such a format gives "Success".
    CHAR16 *s = printf_internal(EFI_SUCCESS, format, args, true);
    va_end(args);
    return s;
}

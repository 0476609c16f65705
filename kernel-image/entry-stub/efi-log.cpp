#include "efi-log.h"

#include <stdarg.h>

#include "core/format.h"
#include "firmware-call.h"

int32_t log_threshold = LOG_THRESHOLD_DEFAULT;

// Flushed when more than this many units are pending; a pair or CR LF added
// last keeps the chunk at 127 units and its NUL.
constexpr uint32_t CHUNK_FLUSH_AFTER = 125;
constexpr uint32_t CHUNK_UNITS = 132;

int format_message(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int length = format_message_v(buffer, size, format, args);
    va_end(args);
    return length;
}

void conout_write_wide(const char16_t *text) {
    const void *con_out = (const void *)(uintptr_t)firmware_read_word(system_table, SYSTEM_TABLE_CON_OUT,
                                                                      SYSTEM_TABLE32_CON_OUT);
    firmware_call_member(con_out, TEXT_OUTPUT_OUTPUT_STRING, TEXT_OUTPUT32_OUTPUT_STRING, fw_ptr(con_out),
                         fw_ptr(text));
}

static uint32_t leading_ones(uint8_t byte) {
    uint32_t n = 0;
    while (n < 8 && (byte & (0x80u >> n))) n++;
    return n;
}

// The code point of a well-formed n-byte sequence at text, or -1.
static int32_t decode_sequence(const uint8_t *text, uint32_t n) {
    uint32_t code = text[0] & (0x7fu >> n);
    for (uint32_t i = 1; i < n; i++) {
        if ((text[i] & 0xc0) != 0x80) return -1;
        code = code << 6 | (text[i] & 0x3f);
    }
    uint32_t shortest = code <= 0x7f ? 1 : code <= 0x7ff ? 2 : code <= 0xffff ? 3 : 4;
    if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || shortest != n) return -1;
    return (int32_t)code;
}

void conout_write_utf8(const char *text) {
    char16_t chunk[CHUNK_UNITS];
    uint32_t pending = 0;
    const uint8_t *p = (const uint8_t *)text;
    while (*p) {
        uint32_t n = leading_ones(*p);
        int32_t code = n >= 2 && n <= 4 ? decode_sequence(p, n) : -1;
        if (*p == '\n') chunk[pending++] = u'\r';
        if (code < 0) {
            // ASCII, stray continuation bytes and rejected sequences: the
            // byte's own value (0x80..0xff print as U+0080..U+00FF).
            chunk[pending++] = *p;
            p++;
        } else if (code > 0xffff) {
            chunk[pending++] = (char16_t)(0xd7c0 + (code >> 10));
            chunk[pending++] = (char16_t)(0xdc00 + (code & 0x3ff));
            p += n;
        } else {
            chunk[pending++] = (char16_t)code;
            p += n;
        }
        if (!*p || pending > CHUNK_FLUSH_AFTER) {
            chunk[pending] = 0;
            conout_write_wide(chunk);
            pending = 0;
        }
    }
}

int stub_log(const char *format, ...) {
    int level = -1;
    if (format[0] == '\001' && format[1] >= '0' && format[1] <= '7') level = format[1] - '0';
    if (log_threshold <= level) return 0;
    if (level != -1) conout_write_utf8("EFI stub: ");
    if (format[0] == '\001' && ((format[1] >= '0' && format[1] <= '7') || format[1] == 'c')) format += 2;

    char message[STUB_LOG_BUFFER_SIZE];
    va_list args;
    va_start(args, format);
    int length = format_message_v(message, sizeof(message), format, args);
    va_end(args);
    conout_write_utf8(message);
    if (length > (int)sizeof(message) - 1) {
        conout_write_utf8("[Message truncated]\n");
        return -1;
    }
    return length;
}

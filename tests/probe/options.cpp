/*
 * Splits UTF-16LE load options at whitespace and zero characters and turns the words it knows into
 * a probe_options value. probe_parse_options narrows the characters into a fixed stack buffer and
 * hands each finished word to apply_word, which matches it by name or prefix and reads any number
 * after it. A word that matches nothing or carries a malformed number changes nothing, and of
 * several words for one setting the last wins.
 */
#include "tests/probe/options.h"

namespace {

// One word of the load options, narrowed to 8-bit characters.
struct word_view {
    // Not zero-terminated: it points into the caller's word buffer, which is reused for the next
    // word.
    const char *text;
    size_t length;
};

constexpr size_t WORD_MAX = 64;

bool is_separator(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == 0; }

// rest may be null; otherwise it is set on a match alone and may be empty, as for "probe.exit="
// without a number.
bool starts_with(const word_view &word, const char *prefix, word_view *rest) {
    size_t i = 0;
    for (; prefix[i]; i++)
        if (i >= word.length || word.text[i] != prefix[i]) return false;
    if (rest) *rest = {word.text + i, word.length - i};
    return true;
}

bool equals(const word_view &word, const char *text) {
    word_view rest;
    return starts_with(word, text, &rest) && rest.length == 0;
}

// Decimal, or hexadecimal after "0x".
bool parse_number(const word_view &text, uint64_t *value) {
    if (text.length == 0) return false;
    uint64_t v = 0;
    size_t i = 0;
    // A bare "0x" has length 2, so it counts as decimal and is refused at the x.
    bool hex = text.length > 2 && text.text[0] == '0' && (text.text[1] == 'x' || text.text[1] == 'X');
    if (hex) i = 2;
    for (; i < text.length; i++) {
        char c = text.text[i];
        uint64_t digit;
        if (c >= '0' && c <= '9')
            digit = (uint64_t)(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = (uint64_t)(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = (uint64_t)(c - 'A' + 10);
        else
            return false;
        v = hex ? (v << 4) | digit : v * 10 + digit;
    }
    *value = v;
    return true;
}

void apply_word(const word_view &word, probe_options *options) {
    word_view rest;
    uint64_t number;
    if (starts_with(word, "probe.return=", &rest) && parse_number(rest, &number)) {
        options->exit_kind = PROBE_EXIT_RETURN;
        options->status = (EFI_STATUS)number;
    } else if (starts_with(word, "probe.error=", &rest) && parse_number(rest, &number)) {
        options->exit_kind = PROBE_EXIT_RETURN;
        // EFIERR adds the error bit: 14 becomes EFI_NOT_FOUND, while "probe.return=14" passes on a
        // plain 14.
        options->status = EFIERR(number);
    } else if (starts_with(word, "probe.exit=", &rest) && parse_number(rest, &number)) {
        options->exit_kind = PROBE_EXIT_DEBUG_PORT;
        options->debug_exit_value = (uint32_t)number;
    } else if (equals(word, "probe.poweroff")) {
        options->exit_kind = PROBE_EXIT_POWEROFF;
    } else if (equals(word, "probe.dump-initrd")) {
        options->dump_initrd = true;
    } else if (starts_with(word, "probe.stall=", &rest) && parse_number(rest, &number)) {
        options->stall_seconds = (uint32_t)number;
    }
}

}  // namespace

probe_options probe_parse_options(const void *load_options, size_t size) {
    probe_options options = {PROBE_EXIT_RETURN, EFI_SUCCESS, 0, false, 0};
    if (!load_options) return options;
    const uint8_t *bytes = static_cast<const uint8_t *>(load_options);
    size_t count = size / 2;
    char word[WORD_MAX];
    size_t length = 0;
    bool overlong = false;
    for (size_t i = 0; i <= count; i++) {
        // The extra round at i == count reads a space, so a last word with no separator after it
        // is still applied. An odd last byte is ignored.
        char16_t c = i < count ? (char16_t)(bytes[2 * i] | (bytes[2 * i + 1] << 8)) : u' ';
        if (is_separator(c)) {
            if (length > 0 && !overlong) apply_word({word, length}, &options);
            length = 0;
            overlong = false;
            continue;
        }
        // A word of 64 characters still fits; one more drops the whole word, since a cut one could
        // match by its prefix.
        if (length == WORD_MAX) {
            overlong = true;
            continue;
        }
        word[length++] = c < 0x80 ? (char)c : '?';
    }
    return options;
}

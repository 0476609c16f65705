// Word and list readers over command-line text.
#include "cmdline.h"
#include "fundamental/string-util.h"
#include "string-helpers.h"

char *skip_blanks(const char *text) {
    while (char_is_latin1_space((uint8_t)*text)) text++;
    return (char *)text;
}

// Cuts the text in place, so *param and *value point into it. Blanks inside quotes do not end a
// word: a="b c" d yields a and b c, and returns the position of d. *value is null for a word
// without "=".
char *split_next_parameter(char *text, char **param, char **value) {
    bool quoted = false, word_quoted = false;
    if (*text == '"') {
        text++;
        quoted = word_quoted = true;
    }

    // A separator of 0 can mean "none" because an "=" at position 0 is never recorded.
    size_t end = 0, separator = 0;
    for (; text[end]; end++) {
        if (!quoted && char_is_latin1_space((uint8_t)text[end])) break;
        // "=" in the first position is part of the name.
        if (!separator && end && text[end] == '=') separator = end;
        if (text[end] == '"') quoted = !quoted;
    }

    *param = text;
    *value = nullptr;
    if (separator) {
        text[separator] = '\0';
        *value = text + separator + 1;
        if (**value == '"') {
            (*value)++;
            if (text[end - 1] == '"') text[end - 1] = '\0';
        }
    }
    // Handles quotes around the whole word, as in "a=b c", whose opening quote was skipped at the
    // start.
    if (word_quoted && end && text[end - 1] == '"') text[end - 1] = '\0';

    // At the end of the text the terminator itself is returned; stepping over it would leave the
    // string.
    if (!text[end]) return text + end;
    text[end] = '\0';
    return skip_blanks(text + end + 1);
}

bool option_list_contains(const char *list, const char *name) {
    if (!*list) return false;
    size_t length = str8_len(name);
    for (const char *element = list;;) {
        // The character after the match must end the element, so "b" is not found in "a,bc".
        if (!str8_compare_n(element, name, length) && (element[length] == ',' || !element[length])) return true;
        while (*element && *element != ',') element++;
        if (!*element) return false;
        element++;
    }
}

uint64_t parse_size_with_suffix(const char *text, char **end) {
    char *at;
    uint64_t size = parse_number_auto_base(text, &at, 0);
    uint32_t shift = 0;
    // Setting bit 0x20 folds upper case to lower: "16M" is 16 << 20, or 16777216. In a hexadecimal
    // number an "e" has already been consumed as a digit.
    switch (*at | 0x20) {
    case 'k':
        shift = 10;
        break;
    case 'm':
        shift = 20;
        break;
    case 'g':
        shift = 30;
        break;
    case 't':
        shift = 40;
        break;
    case 'p':
        shift = 50;
        break;
    case 'e':
        shift = 60;
        break;
    }
    if (shift) {
        size <<= shift;
        at++;
    }
    if (end) *end = at;
    return size;
}

// Returns 0 for no number, 1 for a number that ends the list, 2 when a comma followed and was
// skipped, and 3 when a "-" follows, which stays under the cursor for the caller.
int read_integer_option(char **cursor, int32_t *out) {
    if (!cursor || !*cursor || !**cursor) return 0;
    char *digits = *cursor;
    bool negative = *digits == '-';
    if (negative) digits++;
    char *end;
    uint64_t value = parse_number_auto_base(digits, &end, 0);
    if (negative) value = 0 - value;
    // Stored and passed even when no digit follows (then 0, and the cursor
    // moves past a lone "-").
    if (out) *out = (int32_t)(uint32_t)value;
    *cursor = end;
    if (end == digits) return 0;
    if (*end == ',') {
        (*cursor)++;
        return 2;
    }
    return *end == '-' ? 3 : 1;
}

// With capacity 0 only the count is wanted: every value goes to array[0].
char *read_integer_list(const char *text, int32_t capacity, int32_t *array) {
    bool count_only = capacity <= 0;
    int64_t count = 0;
    char *at = (char *)text;
    // Slot 0 is kept for the count, so a capacity of 4 holds at most three values.
    while (count_only || count + 1 < capacity) {
        int32_t *slot = count_only ? array : &array[count + 1];
        int result = read_integer_option(&at, slot);
        if (result == 0) break;
        count++;
        if (result == 3) {
            // a-b: a+1 .. b-1 here; b is read as the next value.
            at++;
            // Only peeks at the upper bound: at does not move, and the next round stores b itself.
            // "1-4" reads 1, fills in 2 and 3 here, then reads 4, for a count of 4.
            int64_t upper = (int32_t)parse_signed_number(at, nullptr, 0);
            int64_t value = *slot;
            if (count_only) {
                // For "1-4" this adds 4 - 1 - 1 = 2, the same as the filling loop would.
                if (upper > value + 1) count += upper - value - 1;
            } else {
                for (value++; value < upper && count + 1 < capacity; value++) array[++count] = (int32_t)value;
            }
            continue;
        }
        if (result == 1) break;
    }
    // Written last, since counting uses this slot as scratch space.
    array[0] = (int32_t)count;
    return at;
}

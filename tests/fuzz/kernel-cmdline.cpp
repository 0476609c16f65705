// The kernel image core's command-line helpers over one line: the option
// scanners, the word splitter and list readers on each word, and the number
// parsers on the whole line and on every value.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "kernel-image/core/cmdline.h"

static void parse_value(const char *value) {
    char *end;
    parse_number_auto_base(value, &end, 0);
    parse_number_auto_base(value, &end, 16);
    parse_signed_number(value, &end, 0);
    parse_signed_number(value, &end, 10);
    parse_size_with_suffix(value, &end);
    uint64_t number;
    parse_number_checked(value, 0, &number);
    parse_ulong_checked(value, 10, &number);
    option_list_contains(value, "nochunk");
    int32_t list[8];
    read_integer_list(value, 8, list);
    char *cursor = (char *)value;
    int32_t one;
    while (read_integer_option(&cursor, &one) == 2) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    uint64_t address = (uint64_t)(uintptr_t)line.data();

    char value[32];
    scan_option_value(address, "console", value, sizeof(value));
    scan_option_value(address, "earlyprintk", value, 1);
    scan_option_value(address, "", value, 0);
    scan_option_flag(address, "nokaslr");
    scan_option_flag(address, "");

    std::vector<char> numbers = line;
    parse_value(numbers.data());

    // Words are cut in place.
    std::vector<char> words = line;
    char *at = skip_blanks(words.data());
    while (*at) {
        char *param, *word_value;
        at = split_next_parameter(at, &param, &word_value);
        if (word_value) parse_value(word_value);
    }
    return 0;
}

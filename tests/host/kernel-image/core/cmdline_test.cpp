// Option scanners, word readers and number parsers of the command-line helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel-image/core/boot-params.h"
#include "kernel-image/core/cmdline.h"

namespace {

// Exercises the command-line helpers on literal strings, from whole-line option scans down to
// single numbers. The fixture tests publish a line through the boot parameter page, so the
// scanners find it by a physical address split into two halves. The window test hands the scan
// functions an address directly, and the remaining tests pass text straight to the parsers.
// Besides the parsed value, the checks cover where a parser stops (end pointer, cursor or rest)
// and what it returns for absent, malformed or wrapping input. The splitter writes into its input,
// so its tests give it writable copies.
uint64_t address_of(const char *text) { return (uint64_t)(uintptr_t)text; }

struct BootCommandLine : ::testing::Test {
    boot_params params{};
    std::string line;
    // The member string keeps the bytes alive after this returns, because the page holds nothing
    // but their address. Changing the line must go through here again: assignment can move the
    // buffer and leave the two address halves stale.
    void use(const std::string &text) {
        line = text;
        uint64_t address = address_of(line.c_str());
        params.hdr.cmd_line_ptr = (uint32_t)address;
        params.ext_cmd_line_ptr = (uint32_t)(address >> 32);
        boot_params_ptr = &params;
    }
    // The page is a member of the fixture, so the global pointer would dangle once the test object
    // is destroyed.
    void TearDown() override { boot_params_ptr = nullptr; }
};

TEST_F(BootCommandLine, LastMatchingValueWins) {
    use("earlyprintk=serial earlyprintk=ttyS1");
    char value[32];
    EXPECT_EQ(find_option_value("earlyprintk", value, sizeof(value)), 5);
    EXPECT_STREQ(value, "ttyS1");
    EXPECT_EQ(boot_command_line_address(), address_of(line.c_str()));
}

TEST_F(BootCommandLine, ValueScanner) {
    char value[8];
    use("a=1 earlyprintk nomatch=x\tearlyprintkx=2");
    // Neither candidate counts: the first "earlyprintk" has no "=", and "earlyprintkx" is a longer
    // name. A miss returns -1 and also empties the buffer, which keeps it apart from "y=" below, a
    // present option of length 0.
    EXPECT_EQ(find_option_value("earlyprintk", value, sizeof(value)), -1);
    EXPECT_STREQ(value, "");

    use("x=123456789012 y=");
    // The result is the full length of the value, 12, while the 8-byte buffer receives 7
    // characters and the NUL. A caller detects truncation by comparing the two.
    EXPECT_EQ(find_option_value("x", value, sizeof(value)), 12);
    EXPECT_STREQ(value, "1234567");
    EXPECT_EQ(find_option_value("y", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "");

    // A "=" in the name compares like any other character.
    use("acpi=off efi=debug,nochunk");
    // The name uses up the "=" and a separator must still follow, but the next character is "o".
    // In "k==v" below, the name "k=" takes the first "=", the second separates, and "v" of length
    // 1 remains.
    EXPECT_EQ(find_option_value("acpi=", value, sizeof(value)), -1);
    EXPECT_EQ(find_option_value("efi", value, 0), 13);
    EXPECT_EQ(scan_option_value(address_of("k==v"), "k=", value, sizeof(value)), 1);
    EXPECT_STREQ(value, "v");
    EXPECT_EQ(scan_option_value(0, "x", value, sizeof(value)), -1);
}

TEST_F(BootCommandLine, FlagScanner) {
    use("nokaslrx nokaslr quiet");
    // A flag's result is its 1-based position: "nokaslrx" fills 1 to 8, a blank is 9, so "nokaslr"
    // starts at 10 and "quiet" at 18. Zero can therefore mean absent, and -1 is left for having no
    // command line.
    EXPECT_EQ(find_option_flag("nokaslr"), 10);
    EXPECT_EQ(find_option_flag("quiet"), 18);
    EXPECT_EQ(find_option_flag("nokasl"), 0);
    EXPECT_EQ(find_option_flag("quietx"), 0);
    boot_params_ptr = nullptr;
    EXPECT_EQ(find_option_flag("quiet"), -1);
    EXPECT_EQ(scan_option_flag(0, "quiet"), -1);
}

// The scan stops before (line start rounded down to 16) + 64 KiB even when
// no NUL comes first.
TEST(OptionScanWindow, StopsAt64KiB) {
    // The 16-byte alignment makes page + 8 round down to page, so the window ends exactly at page
    // + 0x10000 and the offsets below can be counted from there.
    char *page = (char *)aligned_alloc(16, 0x20000);
    memset(page, 'a', 0x20000);
    char *line = page + 8;
    memcpy(page + 0x10000 - 12, " quiet x=9 ", 11);
    // Puts the blank at -2 and the "n" at -1 from the window end, so the rest of "nokaslr" and the
    // whole of "y=1" fall outside.
    memcpy(page + 0x10000 - 2, " nokaslr y=1 ", 13);
    page[0x20000 - 1] = '\0';
    char value[4];
    // "quiet" starts 11 bytes before the window end. Less the 8 bytes ahead of the line, plus 1
    // for counting from 1, that gives 0x10000 - 12 - 8 + 2.
    EXPECT_EQ(scan_option_flag(address_of(line), "quiet"), 0x10000 - 12 - 8 + 2);
    EXPECT_EQ(scan_option_value(address_of(line), "x", value, sizeof(value)), 1);
    EXPECT_EQ(scan_option_flag(address_of(line), "nokaslr"), 0);
    EXPECT_EQ(scan_option_value(address_of(line), "y", value, sizeof(value)), -1);
    // A word cut by the window still ends there.
    memcpy(page + 0x10000 - 3, " ab", 3);
    // The byte after "ab" is still the "o" of the earlier "nokaslr", so it is the window end and
    // not a blank that finishes the word.
    EXPECT_EQ(scan_option_flag(address_of(line), "ab"), 0x10000 - 2 - 8 + 1);
    free(page);
}

TEST(SplitNextParameter, QuotesSeparatorAndRest) {
    char text[] = "memmap=\"1G$4G\" rest";
    char *param, *value;
    char *next = split_next_parameter(text, &param, &value);
    EXPECT_STREQ(param, "memmap");
    EXPECT_STREQ(value, "1G$4G");
    EXPECT_STREQ(next, "rest");
    next = split_next_parameter(next, &param, &value);
    // The value pointer is null for a word without "=", which differs from the empty string that
    // "k=" followed by a lone quote yields.
    EXPECT_STREQ(param, "rest");
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(*next, '\0');
}

TEST(SplitNextParameter, Cases) {
    struct Case {
        const char *text, *param, *value, *rest;
    } cases[] = {
        {"\"a b\" c", "a b", nullptr, "c"},
        {"\"k=v w\"  \t next", "k", "v w", "next"},
        {"=x=y", "=x", "y", ""},
        {"k=a\"b c\" d", "k", "a\"b c\"", "d"},
        {"k==v", "k", "=v", ""},
        {"k=\"", "k", "", ""},
        {"\"\"", "", nullptr, ""},
        {"a\xa0"
         "b",
         "a", nullptr, "b"},
    };
    // The table pins down the quoting rules: a leading "=" belongs to the name, quotes around a
    // whole word or value are dropped, and quotes inside a value stay but still protect the blank
    // between them.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string buffer(c.text);
        char *param, *value;
        char *next = split_next_parameter(buffer.data(), &param, &value);
        EXPECT_STREQ(param, c.param);
        if (c.value)
            EXPECT_STREQ(value, c.value);
        else
            EXPECT_EQ(value, nullptr);
        EXPECT_STREQ(next, c.rest);
    }
}

TEST(CmdlineWordReaders, SkipBlanksAndLists) {
    EXPECT_STREQ(skip_blanks(" \t\n\v\f\r\xa0x y"), "x y");
    EXPECT_TRUE(option_list_contains("debug", "debug"));
    EXPECT_TRUE(option_list_contains("nochunk,debug", "debug"));
    EXPECT_TRUE(option_list_contains("debug,nochunk", "debug"));
    // A match must span a whole comma-separated element, so neither a longer prefix nor a suffix
    // counts.
    EXPECT_FALSE(option_list_contains("debugx,xdebug", "debug"));
    EXPECT_FALSE(option_list_contains("", "debug"));
    EXPECT_FALSE(option_list_contains("deb", "debug"));
}

TEST(CmdlineWordReaders, SizeSuffixes) {
    struct Case {
        const char *text;
        uint64_t size;
        size_t consumed;
    } cases[] = {
        {"4k", 4096, 2},
        {"4K", 4096, 2},
        {"3m", 3ull << 20, 2},
        {"2G", 1ull << 31, 2},
        {"1t", 1ull << 40, 2},
        {"5P", 5ull << 50, 2},
        {"2e", 2ull << 60, 2},
        {"0x10M", 16ull << 20, 5},
        {"3x", 3, 1},
        {"010", 8, 3},
        {"", 0, 0},
        {"16E", 0, 3},  // wraps: no overflow check
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char *end;
        // A recognised suffix is part of the consumed length, an unknown one is left for the
        // caller: "0x10M" consumes 5 characters, "3x" just 1.
        EXPECT_EQ(parse_size_with_suffix(c.text, &end), c.size);
        EXPECT_EQ((size_t)(end - c.text), c.consumed);
    }
}

TEST(CmdlineWordReaders, IntegerOption) {
    char text[] = "-5,6-8 x";
    char *cursor = text;
    int32_t value = 0;
    // The result tells what followed the number: 0 no number, 1 something else, 2 a comma, which
    // is skipped, 3 a hyphen, which stays under the cursor.
    EXPECT_EQ(read_integer_option(&cursor, &value), 2);
    EXPECT_EQ(value, -5);
    EXPECT_STREQ(cursor, "6-8 x");
    EXPECT_EQ(read_integer_option(&cursor, &value), 3);
    EXPECT_EQ(value, 6);
    EXPECT_STREQ(cursor, "-8 x");
    // Steps over the range hyphen by hand; otherwise the next read would take it as a sign and
    // yield -8.
    cursor++;
    EXPECT_EQ(read_integer_option(&cursor, nullptr), 1);
    EXPECT_STREQ(cursor, " x");
    cursor++;
    EXPECT_EQ(read_integer_option(&cursor, &value), 0);
    EXPECT_EQ(read_integer_option(nullptr, &value), 0);
    char empty[] = "";
    cursor = empty;
    EXPECT_EQ(read_integer_option(&cursor, &value), 0);

    // No digit: 0 still, the value stored and the cursor past a lone "-".
    char junk[] = "-x";
    cursor = junk;
    value = 7;
    EXPECT_EQ(read_integer_option(&cursor, &value), 0);
    EXPECT_EQ(value, 0);
    EXPECT_STREQ(cursor, "x");
}

TEST(CmdlineWordReaders, IntegerList) {
    int32_t ints[8] = {};
    const char *text = "1,3-6,0x10 tail";
    // Slot 0 receives the count and the values follow, so 8 slots hold at most 7 values. Here 1,
    // 3, 4, 5, 6 and 16 fill slots 1 to 6.
    char *end = read_integer_list(text, 8, ints);
    EXPECT_EQ(ints[0], 6);
    EXPECT_EQ(ints[1], 1);
    EXPECT_EQ(ints[2], 3);
    EXPECT_EQ(ints[5], 6);
    EXPECT_EQ(ints[6], 16);
    EXPECT_STREQ(end, " tail");

    int32_t small[4] = {};
    read_integer_list("1-10", 4, small);
    EXPECT_EQ(small[0], 3);
    EXPECT_EQ(small[3], 3);

    int32_t count = -1;
    // With size 0 the list is counted without being stored, so a single integer suffices as
    // target: 1 + 99 + 1 = 101.
    read_integer_list("1,2-100,7", 0, &count);
    EXPECT_EQ(count, 101);
}

TEST(CmdlineNumbers, AutoBase) {
    struct Case {
        const char *text;
        uint32_t base;
        uint64_t value;
        size_t consumed;
    } cases[] = {
        {"0x1f", 0, 31, 4}, {"0X1F", 0, 31, 4},     {"017", 0, 15, 3},
        {"019", 0, 1, 2},   {"0xg", 0, 0, 1},       {"0xg", 16, 0, 2},
        {"ff", 16, 255, 2}, {"123abc", 10, 123, 3}, {"18446744073709551617", 10, 1, 20},  // wraps
        {"", 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char *end;
        // In base 0 a "0x" prefix needs a hex digit after it, so "0xg" parses as the octal 0 and
        // stops at the "x". With base 16 given, the prefix is skipped regardless and 2 characters
        // are consumed.
        EXPECT_EQ(parse_number_auto_base(c.text, &end, c.base), c.value);
        EXPECT_EQ((size_t)(end - c.text), c.consumed);
    }
    EXPECT_EQ(parse_number_auto_base("42", nullptr, 0), 42u);
}

TEST(CmdlineNumbers, Signed) {
    // The magnitude is negated in unsigned arithmetic: the most negative
    // value, and magnitudes beyond it that wrap like the unsigned parse, are
    // results rather than undefined behaviour.
    struct Case {
        const char *text;
        uint32_t base;
        int64_t value;
    } cases[] = {
        {"-0x10", 0, -16},
        {"12", 10, 12},
        {"-0", 0, 0},
        {"-9223372036854775807", 10, -INT64_MAX},
        {"-9223372036854775808", 10, INT64_MIN},
        {"-0x8000000000000000", 0, INT64_MIN},
        {"9223372036854775808", 10, INT64_MIN},
        {"-18446744073709551615", 10, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        char *end = nullptr;
        EXPECT_EQ(parse_signed_number(c.text, &end, c.base), c.value);
        EXPECT_EQ(*end, '\0');
    }
}

TEST(CmdlineNumbers, Checked) {
    struct Case {
        const char *text;
        uint32_t base;
        int result;
        uint64_t value;
    } cases[] = {
        {"0x1f\n", 0, 0, 31},
        {"12a", 10, ERR_INVALID, 0},
        {"18446744073709551616", 0, ERR_RANGE, 0},
        {"18446744073709551615", 0, 0, UINT64_MAX},
        {"0xffffffffffffffff", 0, 0, UINT64_MAX},
        {"0x10000000000000000", 16, ERR_RANGE, 0},
        {"+7", 0, 0, 7},
        {"", 0, ERR_INVALID, 0},
        {"+", 0, ERR_INVALID, 0},
        {"7\n\n", 0, ERR_INVALID, 0},
        {"0x", 16, ERR_INVALID, 0},
        {"0x2a", 16, 0, 42},
        {"2a", 16, 0, 42},
        {"010", 0, 0, 8},
        {"-1", 0, ERR_INVALID, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The marker shows that a failed parse leaves the caller's variable untouched. The
        // accepted forms include one leading "+" and one trailing newline, but not two newlines.
        uint64_t value = 0xdead;
        EXPECT_EQ(parse_number_checked(c.text, c.base, &value), c.result);
        EXPECT_EQ(value, c.result ? 0xdead : c.value);
        value = 0xdead;
        EXPECT_EQ(parse_ulong_checked(c.text, c.base, &value), c.result);
    }
}

}  // namespace

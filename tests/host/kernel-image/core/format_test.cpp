// The message formatter: its conversion table, buffer discipline, UTF-16 to
// UTF-8 conversion and the deliberate differences from C's printf.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "halt-seam.h"
#include "hw-models.h"
#include "kernel-image/core/console.h"
#include "kernel-image/core/format.h"
#include "kernel-image/core/serial.h"

namespace {

// Gives tests the raw interface, with the buffer and size under their control and the return value
// passed through; fmt() hides both.
int format_into(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = format_message_v(buffer, size, format, args);
    va_end(args);
    return n;
}

// Also checks the return value of its calls: the count must equal the length of the terminated
// text. That holds only for output of up to 255 bytes, because the count covers the whole text
// even when the buffer cuts it.
std::string fmt(const char *format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    int n = format_message_v(buffer, sizeof(buffer), format, args);
    va_end(args);
    EXPECT_EQ((size_t)n, std::string(buffer).size());
    return buffer;
}

TEST(KernelFormatter, Integers) {
    EXPECT_EQ(fmt("%d %i %u", -12, 34, 4000000000u), "-12 34 4000000000");
    // The length modifiers keep the low 8 or 16 bits: 0x1ff becomes 0xff, read as -1 or 255, and
    // 0x18000 becomes 0x8000, read as -32768 or 32768.
    EXPECT_EQ(fmt("%hhd %hd %hhu %hu", 0x1ff, 0x18000, 0x1ff, 0x18000), "-1 -32768 255 32768");
    EXPECT_EQ(fmt("%ld %lld %lu", -1234567890123ll, (long long)INT64_MIN, 18446744073709551615ull),
              "-1234567890123 -9223372036854775808 18446744073709551615");
    EXPECT_EQ(fmt("%llu", 10000000000000000000ull), "10000000000000000000");
    // Values on both sides of 2^16, then 2^32 and, below, 2^48, where digits could be lost if the
    // number were converted in pieces.
    EXPECT_EQ(fmt("%llu %llu %llu", 65535ull, 65536ull, 4294967296ull), "65535 65536 4294967296");
    EXPECT_EQ(fmt("%llu", 281474976710656ull), "281474976710656");
    EXPECT_EQ(fmt("%o %x %X %lx", 8u, 0xbeefu, 0xbeefu, 0x123456789abcdefull), "10 beef BEEF 123456789abcdef");
    // 64 bits need 22 octal digits, a 1 and 21 sevens, which is longer than the decimal and
    // hexadecimal forms.
    EXPECT_EQ(fmt("%llo", UINT64_MAX), "1777777777777777777777");
    // The sign counts toward the zero-filled width, so -42 in five columns is -0042. In %8.3x the
    // precision first makes 00a and the width then adds five spaces.
    EXPECT_EQ(fmt("%5d|%-5d|%05d|%.3d|%8.3x", 42, 42, -42, 7, 0xa), "   42|42   |-0042|007|     00a");
    // A negative width from the arguments means left alignment in its absolute value; a negative
    // precision counts as none given.
    EXPECT_EQ(fmt("%*d|%*d|%.*d|%.*d", 4, 1, -4, 2, 3, 5, -1, 6), "   1|2   |005|6");
    // The space flag reserves a column for the sign of a non-negative number, and plus wins when
    // both are present.
    EXPECT_EQ(fmt("%+d %+d % d % d %+ d", 5, -5, 5, -5, 5), "+5 -5  5 -5 +5");
    EXPECT_EQ(fmt("%#d %#u", 5, 6u), "5 6");
}

TEST(KernelFormatter, Quirks) {
    // C's printf leaves the prefix off a zero; here it stays, unless a zero precision removes the
    // digits, and then the prefix goes too.
    EXPECT_EQ(fmt("%#x", 0u), "0x0");
    EXPECT_EQ(fmt("[%#.0x]", 0u), "[]");
    EXPECT_EQ(fmt("[%.0d]", 0), "[]");
    EXPECT_EQ(fmt("[%3.0d]", 0), "[   ]");
    EXPECT_EQ(fmt("[%.d]", 0), "[]");
    // The octal prefix is a leading zero only where the digits lack one: 8 with precision 3 is
    // already 010.
    EXPECT_EQ(fmt("%#o %#o %#.3o", 8u, 0u, 8u), "010 0 010");
    EXPECT_EQ(fmt("[%-05d]", 42), "[42   ]");
    EXPECT_EQ(fmt("[%05.1d]", 42), "[   42]");  // a precision cancels zero fill
    // The prefix is part of the width: two characters of 0x and four digits fill the six columns.
    EXPECT_EQ(fmt("[%#06x]", 0x1fu), "[0x001f]");
    EXPECT_EQ(fmt("%#X", 0xabu), "0XAB");
    // A pointer has 16 digits by default and no prefix without the # flag. An explicit precision
    // replaces the 16, as the third case shows.
    EXPECT_EQ(fmt("%p", (void *)0x1234), "0000000000001234");
    EXPECT_EQ(fmt("%#p", (void *)0x1234), "0x0000000000001234");
    EXPECT_EQ(fmt("%.4p", (void *)0x1234), "1234");
    EXPECT_EQ(fmt("%%|%c|%-3c|%3c|", 'A', 'b', 'c'), "%|A|b  |  c|");
    // Zero fill is for numbers only; characters and strings are padded with spaces.
    EXPECT_EQ(fmt("%05c%05s", 'x', "y"), "    x    y");
}

TEST(KernelFormatter, Strings) {
    EXPECT_EQ(fmt("%s|%.3s|%5s|%-5s|%.0s", "hello", "hello", "ab", "ab", "x"), "hello|hel|   ab|ab   |");
    // The null text appears whole or not at all: precision 3 is too short for its six characters
    // and prints nothing.
    EXPECT_EQ(fmt("[%s][%.3s][%.6s][%8s]", (char *)nullptr, (char *)nullptr, (char *)nullptr, (char *)nullptr),
              "[(null)][][(null)][  (null)]");
    EXPECT_EQ(fmt("[%ls][%.5ls]", (char16_t *)nullptr, (char16_t *)nullptr), "[(null)][]");
}

// Each format stops at its first unsupported conversion, keeping the text before it and returning
// 3. A percent sign is literal only when doubled directly, so a width or flag between the two also
// ends the output.
TEST(KernelFormatter, UnknownConversionsEndTheOutput) {
    const char *formats[] = {"abc%q", "abc%",   "abc%5%", "abc%e",  "abc%f",  "abc%g",
                             "abc%n", "abc%zd", "abc%jd", "abc%td", "abc%Lf", "abc%-%"};
    for (const char *format : formats) {
        SCOPED_TRACE(format);
        char buffer[16];
        EXPECT_EQ(format_into(buffer, sizeof(buffer), format, 1, 2), 3);
        EXPECT_STREQ(buffer, "abc");
    }
}

TEST(KernelFormatter, SizeBounds) {
    char buffer[8] = "xxxxxxx";
    // The count is that of the full text "hello 42", 8, whatever the size.
    EXPECT_EQ(format_into(buffer, 0, "hello %d", 42), 8);
    EXPECT_STREQ(buffer, "xxxxxxx");  // size 0: not even a terminator

    EXPECT_EQ(format_into(buffer, 4, "hello %d", 42), 8);
    EXPECT_STREQ(buffer, "hel");
    // This is the first byte beyond the given size of 4, so it must keep its fill.
    EXPECT_EQ(buffer[4], 'x');

    EXPECT_EQ(format_into(buffer, 1, "%s", "abc"), 3);
    EXPECT_EQ(buffer[0], '\0');
}

TEST(KernelFormatter, Utf16ToUtf8) {
    // The surrogate pair is U+1F600, four bytes in UTF-8, which with the H makes five.
    const char16_t smile[] = {0x48, 0xd83d, 0xde00, 0};
    EXPECT_EQ(fmt("%ls", smile), "H\xF0\x9F\x98\x80");
    EXPECT_EQ(fmt("[%.4ls]", smile), "[H]");  // the pair needs 4 more bytes
    EXPECT_EQ(fmt("[%.5ls]", smile), "[H\xF0\x9F\x98\x80]");
    const char16_t lone_low[] = {0xdc00, 0};
    EXPECT_EQ(fmt("%ls", lone_low), "\xEF\xBF\xBD");
    // A high surrogate without its partner is replaced by U+FFFD, and the unit after it is still
    // converted on its own.
    const char16_t lone_high[] = {0xd800, 0x41, 0};
    EXPECT_EQ(fmt("%ls", lone_high), "\xEF\xBF\xBD"
                                     "A");
    EXPECT_EQ(fmt("[%.3ls]", lone_high), "[]");  // 3 bytes exactly reaching the limit stop the pass
    const char16_t mixed[] = {0x41, 0xe9, 0x20ac, 0};
    // Precision and width count UTF-8 bytes, not characters. The text has 1 + 2 + 3 = 6 bytes, so
    // precision 3 ends after the second character and width 7 adds one space.
    EXPECT_EQ(fmt("%ls|%.3ls|%7ls|%-7ls|", mixed, mixed, mixed, mixed),
              "A\xC3\xA9\xE2\x82\xAC|A\xC3\xA9| A\xC3\xA9\xE2\x82\xAC|A\xC3\xA9\xE2\x82\xAC |");
    // A surrogate given to %lc can't be paired and is replaced; plain %c keeps the low byte, so
    // 0x141 prints as A.
    EXPECT_EQ(fmt("%lc%lc%c", 0x20ac, 0xd800, 0x141), "\xE2\x82\xAC\xEF\xBF\xBD"
                                                      "A");
}

// A multi-byte sequence that does not fit leaves a terminator where it starts.
TEST(KernelFormatter, SequencesAreWrittenWholeOrNotAtAll) {
    const char16_t euros[] = {0x20ac, 0x20ac, 0};
    char buffer[8];
    memset(buffer, 'x', sizeof(buffer));
    // Size 4 holds one three-byte sequence and the terminator; the count still covers both
    // sequences.
    EXPECT_EQ(format_into(buffer, 4, "%ls", euros), 6);
    EXPECT_EQ(std::string(buffer, 4), "\xE2\x82\xAC" + std::string(1, '\0'));
    EXPECT_EQ(buffer[4], 'x');

    memset(buffer, 'x', sizeof(buffer));
    // Three bytes would fit the sequence but not the terminator, so nothing of it is written.
    EXPECT_EQ(format_into(buffer, 3, "%ls", euros), 6);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'x');
}

// A counted text, as the command line taken from the load options: the
// precision is its UTF-8 length and nothing follows it. Each text here ends
// at a page boundary with an inaccessible page behind it, so reading even one
// unit past the counted text faults.
TEST(KernelFormatter, CountedWideTextIsNotReadPastItsEnd) {
    long page = sysconf(_SC_PAGESIZE);
    uint8_t *area = (uint8_t *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    struct Case {
        std::u16string units;
        // The limit in UTF-8 bytes: the first text takes 1 + 1 + 2 + 1 = 5.
        int precision;
        const char *expected;
    } cases[] = {
        {u"ab\u00e9A", 5,
         "ab\xC3\xA9"
         "A"},
        {u"a\xD83D\xDE00", 5, "a\xF0\x9F\x98\x80"},
        {u"ab\xD83D", 5, "ab"},  // a high surrogate reaching the limit exactly is left out
        {u"\u20ac", 3, "\xE2\x82\xAC"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.precision);
        size_t bytes = c.units.size() * sizeof(char16_t);
        // The text ends where the inaccessible page begins. No terminator is copied, so the
        // precision alone has to stop the reading.
        char16_t *text = (char16_t *)(area + page - bytes);
        memcpy(text, c.units.data(), bytes);
        char buffer[16];
        int n = format_into(buffer, sizeof(buffer), "%.*ls", c.precision, text);
        EXPECT_STREQ(buffer, c.expected);
        EXPECT_EQ(n, (int)strlen(c.expected));
    }
    munmap(area, 2 * page);
}

// Where va_list is an array type, as on x86-64 Linux, a callee that reads it directly moves the
// caller's position. The second call would then start after 7 and "x" instead of at them.
TEST(KernelFormatter, CallersArgumentListIsNotAdvanced) {
    struct Twice {
        static std::string run(const char *format, ...) {
            char a[32], b[32];
            va_list args;
            va_start(args, format);
            format_message_v(a, sizeof(a), format, args);
            format_message_v(b, sizeof(b), format, args);
            va_end(args);
            return std::string(a) + "/" + b;
        }
    };
    EXPECT_EQ(Twice::run("%d-%s", 7, "x"), "7-x/7-x");
}

struct KernelHaltWithMessage : ::testing::Test {
    HardwareModels hw;
    void SetUp() override {
        early_console = {};
        // The models must be in place before the serial setup, which programs the UART through
        // port_io.
        hw.install();
        setup_serial_port(0x3F8, 9600);
        // Drops anything the setup wrote to the data port, so the tests compare message output
        // only.
        hw.uart.transmitted.clear();
    }
    void TearDown() override {
        early_console = {};
        // The accessors reach hw through active_models, and hw ends with the fixture.
        port_io = {};
    }
};

TEST_F(KernelHaltWithMessage, DropsOneTrailingNewline) {
    EXPECT_TRUE(halts([] { halt_with_formatted_message("TDX: Failed to accept memory %d\n\n", 3); }));
    // Of the two newlines one is dropped. The other gives the first line break after the 3, and
    // the halt text brings the remaining two.
    EXPECT_EQ(hw.uart.transmitted, "\r\n\r\nTDX: Failed to accept memory 3\r\n\r\n\r\n -- System halted");
}

TEST_F(KernelHaltWithMessage, OverlongMessageIsCutAndStillHalts) {
    // 1100 characters exceed the 1023 that are kept. The cut also takes the newline, and the halt
    // text still follows.
    std::string long_text(1100, 'z');
    EXPECT_TRUE(halts([&] { halt_with_formatted_message("%s\n", long_text.c_str()); }));
    EXPECT_EQ(hw.uart.transmitted, "\r\n\r\n" + std::string(1023, 'z') + "\r\n\r\n -- System halted");
}

}  // namespace

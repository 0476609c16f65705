// The UTF-16 formatter: conversions, the deliberate differences from C, the
// assertion failures, and buffer growth.
#include <limits.h>

#include <regex>

#include "stub-test.h"
#include "utf16-text.h"

namespace {

// Runs the UTF-16 formatter on the simulated firmware and checks its text, its assertion reports
// and its use of the pool. Text cases go through format_with or xprintf16, which yield a pool
// string that has to be freed; console cases call printf_internal with false as the last argument
// and read what fw.con_out captured. The counters in fw.memory show when the text outgrows the
// inline buffer of 128 units. Tests that provoke a halt catch it and go on, so captured output and
// assert_in_progress carry over from case to case unless they are reset.
std::u16string format_with(EFI_STATUS status, const char *format, ...) {
    va_list args;
    va_start(args, format);
    CHAR16 *s = printf_internal(status, format, args, true);
    va_end(args);
    std::u16string copy(s);
    BS->FreePool(s);
    return copy;
}

// Passes EFI_SUCCESS as the status, so a case whose "%m" needs another status has to call
// format_with itself. The format is the first of the variadic arguments, which lets fmt("") work
// without a trailing comma.
#define fmt(...) format_with(EFI_SUCCESS, __VA_ARGS__)

class FormatterTest : public StubTest {};

// One row of a conversion table. The text in `got` is formatted while the array is being built, so
// every conversion of a table has run before its first comparison; `what` then tells which row
// failed.
struct Case {
    const char *what;
    std::u16string got;
    std::u16string want;
};

TEST_F(FormatterTest, ConversionTable) {
    const CHAR16 six[] = u"abcdef";
    // A negative '*' width means left-justified: -4 with 7 gives "7" and three spaces before the
    // bar. Zero with precision 0 gives no text at all, and "%5.0d" then drops its width too. Byte
    // 0xE9 is negative as a signed char, so it widens to 0xFFE9.
    const Case cases[] = {
        {"%5%", fmt("%5%"), u"    %"},
        {"%s NULL", fmt("%s", (const char *)NULL), u"(null)"},
        {"%ls NULL", fmt("%ls", (const CHAR16 *)NULL), u"(null)"},
        {"%p NULL", fmt("%p", (void *)NULL), u"(null)"},
        {"%.3ls", fmt("%.3ls", six), u"abc"},
        {"%3.0s", fmt("%3.0s", "xyz"), u"   "},
        {"%05d", fmt("%05d", -42), u"-0042"},
        {"%+u", fmt("%+u", 5u), u"+5"},
        {"%#x", fmt("%#x", 255u), u"0xff"},
        {"%#X", fmt("%#X", 255u), u"0XFF"},
        {"%x 0", fmt("%x", 0u), u"0"},
        {"%.0x 0", fmt("%.0x", 0u), u""},
        {"%5.0d 0", fmt("%5.0d", 0), u""},
        {"%d INT_MIN", fmt("%d", INT_MIN), u"-2147483648"},
        {"%lld INT64_MIN", fmt("%lld", (int64_t)INT64_MIN), u"-9223372036854775808"},
        {"%*d", fmt("%*d|", -4, 7), u"7   |"},
        {"%hhx", fmt("%hhx", 0x1ff), u"1ff"},
        {"newline", fmt("a\nb\n"), u"a\r\nb\r\n"},
        {"%s newline", fmt("%s", "x\ny"), u"x\ny"},
        {"%s 0xE9", fmt("%s", "\xE9"), u"\xFFE9"},

        {"%.*s 2", fmt("%.*s", 2, "abc"), u"ab"},
        {"%*s 4", fmt("%*s", 4, "ab"), u"  ab"},

        {"%i", fmt("%i", -7), u"-7"},
        {"%u -1", fmt("%u", -1), u"4294967295"},
        {"%x -1", fmt("%x", -1), u"ffffffff"},
        {"%lx", fmt("%lx", (uint64_t)0xDEADBEEFCAFEull), u"deadbeefcafe"},
        {"%llu max", fmt("%llu", UINT64_MAX), u"18446744073709551615"},
        {"%zu", fmt("%zu", (size_t)12345), u"12345"},
        {"%ju", fmt("%ju", (uint64_t)1 << 40), u"1099511627776"},
        {"%td", fmt("%td", (ptrdiff_t)-3), u"-3"},
        {"%08X", fmt("%08X", 0xBEEFu), u"0000BEEF"},
        {"%10.4d", fmt("%10.4d", 42), u"      0042"},
        {"%-10.4d", fmt("%-10.4d|", 42), u"0042      |"},
        {"% d", fmt("% d", 5), u" 5"},
        {"%-+5d", fmt("%-+5d|", 5), u"+5   |"},
        {"%-5s", fmt("%-5s|", "ab"), u"ab   |"},
        {"%ls", fmt("%ls", u"\x263A wide"), u"\x263A wide"},
        {"%c", fmt("%c%c", 'A', 0x263A), u"A\x263A"},
        {"%3c", fmt("%3c", 'z'), u"  z"},
        {"%p", fmt("%p", (void *)0x1234), u"0x1234"},
        {"%m width", format_with(EFI_NOT_FOUND, "[%12m]"), u"[   Not found]"},
        {"%m left", format_with(EFI_NOT_FOUND, "[%-10m]"), u"[Not found ]"},
        {"%m success", format_with(EFI_SUCCESS, "%m"), u"Success"},
        {"%m reserved", format_with(EFIERR(29), "%m"), u"Reserved (29)"},
        {"%m http", format_with(EFI_HTTP_ERROR, "%m"), u"HTTP error"},
        {"literal", fmt("plain text"), u"plain text"},
        {"empty", fmt(""), u""},
    };
    // Both sides are turned into UTF-8 so that a failure prints as readable text. EXPECT rather
    // than ASSERT lets the remaining rows report as well.
    for (const Case &c : cases) EXPECT_EQ(utf8(c.got), utf8(c.want)) << c.what;
}

// Where this formatter differs from C on purpose.
TEST_F(FormatterTest, DeliberateDifferencesFromC) {
    // "%010.4d" of 42 fills all ten places with zeros, not six spaces and "0042". "%c" keeps the
    // low 16 bits, so 0x12341 becomes 0x2341. EFIERR sets the top bit: error 36 is 0x24 below it,
    // which gives 0x8000000000000024 when the status has no text.
    const Case cases[] = {
        // The sign character applies to unsigned conversions too.
        {"%+x", fmt("%+x", 5u), u"+5"},
        {"% u", fmt("% u", 5u), u" 5"},
        // Alternate form prefixes "0x" even for 0, and for decimal too.
        {"%#x 0", fmt("%#x", 0u), u"0x0"},
        {"%#d", fmt("%#d", 5), u"0X5"},
        // Zero padding wins over a precision.
        {"%010.4d", fmt("%010.4d", 42), u"0000000042"},
        // Zero padding never applies to strings.
        {"%05s", fmt("%05s", "ab"), u"   ab"},
        // "%ls" takes UTF-16; "%c" takes one UTF-16 code unit.
        {"%c low 16 bits", fmt("%c", 0x12341), u"\x2341"},
        // 'h' changes nothing: the int is printed whole.
        {"%hd", fmt("%hd", 70000), u"70000"},
        // Bytes of 8-bit text widen as signed values.
        {"%s 0x80", fmt("%s", "\x80\x7F"), u"\xFF80\x7F"},
        // %m: status texts of UEFI; others as 0x and hexadecimal.
        {"%m not found", format_with(EFI_NOT_FOUND, "%m"), u"Not found"},
        {"%m warning 7", format_with(EFI_WARN_RESET_REQUIRED, "%m"), u"Reset required"},
        {"%m 8", format_with(8, "%m"), u"0x8"},
        {"%m error 36", format_with(EFIERR(36), "%m"), u"0x8000000000000024"},
        // Only the format's own line feeds become CR LF.
        {"%s with LF", fmt("%s\n", "a\nb"), u"a\nb\r\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(utf8(c.got), utf8(c.want)) << c.what;
}

// A '.' without digits leaves the length limit unset, so a string prints
// whole, while a number takes precision 0 as in C; a negative '*' precision
// counts as none. Neither may leave an unbounded limit for the number code.
TEST_F(FormatterTest, PrecisionWithoutDigitsOrNegativeIsBounded) {
    std::u16string got[9];
    fakefw::HaltResult r = fakefw::catch_halt([&] {
        got[0] = fmt("%.d", 5);
        got[1] = fmt("[%.d]", 0);
        got[2] = fmt("[%.s]", "abc");
        got[3] = fmt("%.*d", -1, 0);
        got[4] = fmt("%.*s", -1, "abc");
        got[5] = fmt("%5.x|", 0u);
        got[6] = fmt("[%.ls]", u"abc");
        got[7] = fmt("[%-5.s]", "ab");
        got[8] = format_with(EFI_NOT_FOUND, "[%.m]");
    });
    ASSERT_FALSE(r.halted) << fw.con_out.utf8();
    EXPECT_EQ(got[0], u"5");
    EXPECT_EQ(got[1], u"[]");
    EXPECT_EQ(got[2], u"[abc]");
    EXPECT_EQ(got[3], u"0");
    EXPECT_EQ(got[4], u"abc");
    EXPECT_EQ(got[5], u"|");
    EXPECT_EQ(got[6], u"[abc]");
    EXPECT_EQ(got[7], u"[ab   ]");
    EXPECT_EQ(got[8], u"[Not found]");
}

// Passes the argument twice because a '*' takes one int for the width or precision and the
// conversion then takes another. A format without '*' leaves the second one unread, which is
// harmless.
void format_format(const char *format, int argument) {
    CHAR16 *s = xprintf16(format, argument, argument);
    BS->FreePool(s);
}

TEST_F(FormatterTest, BadSpecificationsAreAssertions) {
    // Matches the whole captured console, so a second report or stray text fails the case too. The
    // line number and the function name are left open, so that edits to the formatter do not break
    // the test.
    const std::regex report(
        "^\\.\\./src/boot/log\\.cpp:[0-9]+@efi_assert: vostrel-boot: Assertion 'Code should not be reached' "
        "failed at \\.\\./src/boot/efi-string\\.cpp:[0-9]+@[a-z_]+, halting\\.\r\n$");
    // 2147483648 is 2^31, the first value past INT_MAX. INT_MIN has the same magnitude, which an
    // int cannot hold, so negating it as an int would overflow.
    const struct {
        const char *format;
        int argument;
    } cases[] = {
        {"50%", 0},  // a format ending in a lone '%'
        {"%f", 1},   // outside the table
        {"%o", 1},
        {"%2147483648d", 1},            // width above 2^31 - 1
        {"%.2147483648d", 1},           // precision above 2^31 - 1
        {"%99999999999999999999d", 1},  // overflows 64 bits
        {"%*d", INT_MIN},               // magnitude 2^31 taken without overflow, then refused
        {"%.*d", INT_MIN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        // The pattern has to match everything captured, so the report of the previous round must
        // be gone.
        fw.con_out.clear_capture();
        // The halt is caught and the test goes on, so the flag is cleared by hand to keep one
        // case's assertion from influencing the next.
        assert_in_progress = false;
        EXPECT_HALT(format_format(c.format, c.argument), "");
        EXPECT_TRUE(std::regex_match(fw.con_out.utf8(), report)) << c.format << ": " << fw.con_out.utf8();
    }
    // The widest accepted field.
    assert_in_progress = false;
    // 0x7FFFFFFF is 2^31 - 1, one below the refused precision. For a string it is only an upper
    // limit, so the two letters come out without padding.
    EXPECT_EQ(fmt("%.*s|", 0x7FFFFFFF, "ab"), u"ab|");
}

void format_null(void) { xprintf16(NULL); }

TEST_F(FormatterTest, NullFormatIsAnAssertion) {
    EXPECT_HALT(format_null(), "");
    EXPECT_NE(fw.con_out.utf8().find("Assertion 'format' failed at ../src/boot/efi-string.cpp:"), std::string::npos)
        << fw.con_out.utf8();
}

// The counter and the saved pointer are globals because OutputString is a plain function pointer
// and its replacement cannot capture anything. Tests set the counter to 0 before each stretch they
// measure.
unsigned output_calls;
EFI_STATUS(EFIAPI *real_output_string)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *);
// Forwards to the real function after counting, so fw.con_out still captures the text. EFIAPI has
// to stay, since the function is called through the protocol's pointer.
EFI_STATUS EFIAPI counting_output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text) {
    output_calls++;
    return real_output_string(self, text);
}

TEST_F(FormatterTest, ConsoleOutputIsOneCallAndNeedsNoPoolUpTo127Units) {
    real_output_string = ST->ConOut->OutputString;
    ST->ConOut->OutputString = counting_output_string;
    output_calls = 0;

    std::string text127(127, 'a');
    va_list none{};
    UINT64 before = fw.memory.allocations;
    printf_internal(EFI_SUCCESS, text127.c_str(), none, false);
    EXPECT_EQ(fw.memory.allocations, before);
    EXPECT_EQ(output_calls, 1u);
    EXPECT_EQ(fw.con_out.utf8(), text127);

    // Line feeds and conversions still make one call.
    output_calls = 0;
    CHAR16 wide[] = u"w";
    take_string(xprintf16("x\n"));  // allocating runs never touch the console
    EXPECT_EQ(output_calls, 0u);
    fw.con_out.mode.CursorColumn = 0;
    log_with_status(EFI_SUCCESS, 0x07, "a\n%ls\n%d", wide, 5);
    EXPECT_EQ(output_calls, 2u);  // the message, then the closing CR LF
    ST->ConOut->OutputString = real_output_string;
}

TEST_F(FormatterTest, ConsoleOutputOf128UnitsGrowsOnceTo256) {
    // With the NUL this needs 129 units, one more than the inline buffer holds, so the buffer
    // doubles to 256 units.
    std::string text128(128, 'b');
    va_list none{};
    UINT64 before = fw.memory.allocations;
    printf_internal(EFI_SUCCESS, text128.c_str(), none, false);
    EXPECT_EQ(fw.memory.allocations, before + 1);
    // Fatal, because back() on an empty vector is undefined.
    ASSERT_FALSE(fw.memory.freed.empty());
    EXPECT_TRUE(fw.memory.freed.back().pool);
    EXPECT_EQ(fw.memory.freed.back().size, 256u * sizeof(CHAR16));
    EXPECT_EQ(fw.con_out.utf8(), text128);
}

TEST_F(FormatterTest, AllocatedOutputIsExactInlineCopyOrTheGrownBuffer) {
    std::string text127(127, 'c');
    CHAR16 *s = xprintf16("%s", text127.c_str());
    auto live = fw.memory.live_pool();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].address, (void *)s);
    EXPECT_EQ(live[0].size, 128u * sizeof(CHAR16));  // 127 units and the NUL
    EXPECT_EQ(utf8(take_string(s)), text127);

    std::string text128(128, 'd');
    UINT64 before = fw.memory.allocations;
    s = xprintf16("%s", text128.c_str());
    EXPECT_EQ(fw.memory.allocations, before + 1);  // the grown buffer is handed out, not copied
    live = fw.memory.live_pool();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].size, 256u * sizeof(CHAR16));
    EXPECT_EQ(utf8(take_string(s)), text128);
}

TEST_F(FormatterTest, RepeatedGrowthKeepsTextAndFreesOldBuffers) {
    std::string long_text(1000, 'e');
    CHAR16 *s = xprintf16("%s|%300d|%-200ls|%s", long_text.c_str(), 1, u"w", long_text.c_str());
    std::u16string got = take_string(s);
    std::u16string want = fakefw::u16(long_text + "|" + std::string(299, ' ') + "1|w" + std::string(199, ' ') + "|" +
                                      long_text);
    EXPECT_EQ(got, want);
    // Only the returned buffer was live; TearDown checks nothing else leaked.
}

TEST_F(FormatterTest, GrowthWhenThePoolIsExhaustedIsAnAssertion) {
    std::string text(200, 'f');
    fw.memory.fail_nth_allocation = 1;
    EXPECT_HALT(take_string(xprintf16("%s", text.c_str())), "");
    EXPECT_NE(fw.con_out.utf8().find("Assertion 'BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS' failed "
                                     "at ../src/boot/util.cpp:"),
              std::string::npos)
        << fw.con_out.utf8();
}

TEST_F(FormatterTest, StatusTextTables) {
    EXPECT_STREQ(status_to_string(EFI_LOAD_ERROR), "Load error");
    EXPECT_STREQ(status_to_string(EFI_VOLUME_CORRUPTED), "Volume corrupt");
    EXPECT_STREQ(status_to_string(EFI_TIMEOUT), "Time out");
    EXPECT_STREQ(status_to_string(EFI_END_OF_FILE), "End of file");
    EXPECT_STREQ(status_to_string(EFI_WARN_STALE_DATA), "Stale data");
    // A null pointer stands for "no text". These two statuses are the ones that "%m" prints as
    // hexadecimal in the tests above.
    EXPECT_EQ(status_to_string(EFIERR(36)), nullptr);
    EXPECT_EQ(status_to_string(8), nullptr);
}

}  // namespace

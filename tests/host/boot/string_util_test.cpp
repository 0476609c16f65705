// The stub's bounded copies, the suffix test and the UTF-8 decoder into pool
// strings.
#include "boot/string-pool.h"
#include "stub-test.h"
#include "utf16-text.h"

namespace {

// Checks the string helpers by their results and, for two of them, by the size of the pool
// allocation. The strings they return belong to the caller, so each test frees them through
// BS->FreePool, take_string or decode; one left over would fail the fixture's leak check.
// Malformed UTF-8 is covered by a table of byte sequences with explicit lengths.
class StringUtilTest : public StubTest {};

TEST_F(StringUtilTest, BoundedCopies) {
    char *s = str8_dup_n("abcdef", 3);
    EXPECT_STREQ(s, "abc");
    BS->FreePool(s);
    s = str8_dup_n("abcdef", 0);
    EXPECT_STREQ(s, "");
    BS->FreePool(s);
    // n is an upper bound: the copy ends at the NUL inside the first five characters.
    s = str8_dup_n("ab\0cd", 5);
    EXPECT_STREQ(s, "ab");
    BS->FreePool(s);
    // SIZE_MAX + 1 would wrap to 0, so the allocation can't be sized from n alone.
    s = str8_dup_n("abc", SIZE_MAX);
    EXPECT_STREQ(s, "abc");
    BS->FreePool(s);
    EXPECT_EQ(str8_dup_n(NULL, 3), nullptr);

    EXPECT_EQ(take_string(str16_dup_n(u"abcdef", 4)), u"abcd");
    EXPECT_EQ(take_string(str16_dup_n(u"abcdef", 0)), u"");
    EXPECT_EQ(take_string(str16_dup_n(u"ab\0cd", 5)), u"ab");
    EXPECT_EQ(take_string(str16_dup_n(u"abc", SIZE_MAX)), u"abc");
    EXPECT_EQ(str16_dup_n(NULL, 3), nullptr);

    // The copy is exactly as large as it needs to be.
    char16_t *w = str16_dup_n(u"abcdef", 2);
    auto live = fw.memory.live_pool();
    ASSERT_EQ(live.size(), 1u);
    // Two characters and the NUL, not the six characters of the source.
    EXPECT_EQ(live[0].size, 3u * sizeof(char16_t));
    BS->FreePool(w);
}

TEST_F(StringUtilTest, EndsWithNoCase) {
    const char16_t name[] = u"kernel.Addon.Efi";
    // The name has 16 characters and the suffix 10, so the match starts at index 6. The result
    // points into name itself.
    EXPECT_EQ(endswith_no_case_internal(name, u".addon.efi"), name + 6);
    EXPECT_EQ(endswith_no_case_internal(name, u""), name + 16);
    EXPECT_EQ(*endswith_no_case_internal(name, u""), 0);
    // One character longer than the name, so it can't match.
    EXPECT_EQ(endswith_no_case_internal(name, u"xkernel.Addon.Efi"), nullptr);
    EXPECT_EQ(endswith_no_case_internal(name, u".cred"), nullptr);
    EXPECT_EQ(endswith_no_case_internal(name, u"KERNEL.ADDON.EFI"), name);
    EXPECT_HALT(endswith_no_case_internal(name, NULL), "");
    EXPECT_NE(fw.con_out.utf8().find("Assertion 'suffix' failed at ../src/boot/string-pool.cpp:"), std::string::npos)
        << fw.con_out.utf8();
}

std::u16string decode(const char *bytes, size_t n) {
    char16_t *s = utf8_to_utf16_dup_n(bytes, n);
    // Keeps a null result distinct from an empty string, which the table needs: n = 0 gives null,
    // while a lone bad sequence gives "".
    if (!s) return u"<NULL>";
    std::u16string copy(s);
    BS->FreePool(s);
    return copy;
}

TEST_F(StringUtilTest, Utf8DecodingTable) {
    const struct {
        const char *what;
        const char *bytes;
        // Passed explicitly because some inputs contain a NUL or stop in the middle of a sequence,
        // where strlen would not do.
        size_t n;
        std::u16string want;
    } cases[] = {
        {"two bytes", "\xC3\xA9", 2, u"\x00E9"},
        {"three bytes", "\xE2\x98\xBA!", 4, u"\x263A!"},
        {"above 0xFFFF dropped", "\xF0\x9F\x98\x80", 4, u""},
        {"bad continuation skips the sequence", "\xC3\x41", 2, u""},
        {"bad continuation, then text", "\xC3\x41xy", 4, u"xy"},
        {"cut off by n", "\x41\xC3", 2, u"A"},
        {"cut off three-byte", "ab\xE2\x98", 4, u"ab"},
        {"overlong NUL yields 0", "\xC0\x80z", 3, u""},
        {"overlong '/' kept", "\xC0\xAF", 2, u"/"},
        {"surrogate dropped", "a\xED\xA0\x80z", 5, u"az"},
        {"stray continuation skipped", "a\x80z", 3, u"az"},
        {"0xFE and 0xFF skipped", "\xFE\xFFok", 4, u"ok"},
        {"five-byte form", "\xF8\x80\x80\x81\x81z", 6, u"\x0041z"},
        {"stops at NUL", "ab\0cd", 5, u"ab"},
        {"n bounds the read", "abcdef", 3, u"abc"},
        {"n = 0", "abc", 0, u"<NULL>"},
    };
    for (const auto &c : cases) EXPECT_EQ(utf8(decode(c.bytes, c.n)), utf8(c.want)) << c.what;
    EXPECT_EQ(decode(NULL, 4), u"<NULL>");
}

TEST_F(StringUtilTest, Utf8DecodingAllocatesNPlusOneUnits) {
    char16_t *s = utf8_to_utf16_dup_n("\xC3\xA9xyz", 5);
    auto live = fw.memory.live_pool();
    ASSERT_EQ(live.size(), 1u);
    // Sized from the five input bytes plus a NUL, though only four characters come out. That is
    // enough, as a UTF-16 unit takes at least one byte of input.
    EXPECT_EQ(live[0].size, 6u * sizeof(char16_t));
    BS->FreePool(s);
}

}  // namespace

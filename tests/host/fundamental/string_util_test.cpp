// Comparisons of src/fundamental: the NULL rule, signedness and bounds.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>

#include "fakefw/fakefw.h"
#include "fundamental/string-util.h"

namespace {

std::string utf8(const std::u16string &s) { return fakefw::narrow(s); }

class StringUtilTest : public ::testing::Test {};

TEST_F(StringUtilTest, Str16CompareTable) {
    // NULL sorts before the empty string and equals itself. The two expected columns differ just
    // where ASCII case matters: '[' (0x5B) is above 'A' (0x41) but below its folded form 'a'
    // (0x61), so the sign flips.
    const struct {
        const char16_t *a, *b;
        int sort, nocase;
    } cases[] = {
        {NULL, u"", -1, -1},
        {u"", NULL, 1, 1},
        {NULL, NULL, 0, 0},
        {u"abc", u"abd", -1, -1},
        {u"abd", u"abc", 1, 1},
        {u"ab", u"abc", -1, -1},
        {u"abc", u"ab", 1, 1},
        {u"abc", u"abc", 0, 0},
        {u".ADDON.EFI", u".addon.efi", -1, 0},
        {u"Zeta", u"alpha", -1, 1},      // 'Z' < 'a' unfolded; 'z' > 'a' folded
        {u"\x00C4", u"\x00E4", -1, -1},  // no folding beyond ASCII
        {u"\xFFFF", u"a", 1, 1},         // code units compare unsigned
        {u"[", u"a", -1, -1},
        {u"[", u"A", 1, -1},  // '[' lies between 'Z' and 'a'
    };
    for (const auto &c : cases) {
        // Both pointers can be NULL in this table, and neither the conversion nor the stream may
        // be given one.
        SCOPED_TRACE(testing::Message() << (c.a ? utf8(c.a) : "NULL") << " vs " << (c.b ? utf8(c.b) : "NULL"));
        EXPECT_EQ(str16_sort_compare(c.a, c.b), c.sort);
        // The add-on variant must give the same order as the plain comparison on all rows, so it
        // shares the sort column.
        EXPECT_EQ(str16_sort_compare_addons(c.a, c.b), c.sort);
        EXPECT_EQ(nocase_compare16(c.a, c.b), c.nocase);
    }
}

TEST_F(StringUtilTest, Str8CompareNTable) {
    // SIZE_MAX means no bound, and n = 0 makes unequal strings compare equal. Unlike the 16-bit
    // functions, this one treats its units as signed: 0xC3 is -61 and sorts before 'a' (97). "6.1"
    // against "6.1.0" with n = 6 stops at the fourth byte, where NUL is less than '.'.
    const struct {
        const char *a, *b;
        size_t n;
        int want;
    } cases[] = {
        {"abcX", "abcY", 3, 0},
        {"abcX", "abcY", 4, -1},
        {"abcY", "abcX", SIZE_MAX, 1},
        {"\xC3", "a", SIZE_MAX, -1},  // signed bytes: 0xC3 sorts before 'a'
        {"a", "\xC3", SIZE_MAX, 1},
        {"", "\x80", SIZE_MAX, 1},  // even NUL sorts after 0x80..0xFF
        {"abc", "abc", SIZE_MAX, 0},
        {"ab", "abc", SIZE_MAX, -1},
        {"6.1.0", "6.1.0-13", 5, 0},
        {"6.1", "6.1.0", 6, -1},
        {"x", "y", 0, 0},
        {NULL, "a", 3, -1},
        {"a", NULL, 3, 1},
        {NULL, NULL, 3, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.a ? c.a : "NULL") << " vs " << (c.b ? c.b : "NULL") << " n=" << c.n);
        EXPECT_EQ(str8_compare_n(c.a, c.b, c.n), c.want);
    }
}

}  // namespace

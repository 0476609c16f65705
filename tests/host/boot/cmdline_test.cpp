// Command-line clean-up, settlement between the loader's line and .cmdline,
// and the add-on and SMBIOS extras.
#include <cstring>

#include "boot/cmdline.h"
#include "efi/guids.h"
#include "fake-cpu.h"
#include "smbios-oem-table.h"
#include "stub-test.h"
#include "utf16-text.h"

namespace {

using fakefw::Bytes;

// Runs the boot code's command-line functions against fake firmware and a fake processor and
// compares the resulting line, or its absence, with the expected one. A line goes in as a pool
// string behind a pointer that the function may replace, and is taken back or freed at the end. A
// measurement state travels beside it by pointer. With no fake TPM installed, accepting outside
// text shows up as INCOMPLETE, while ignored or blank text leaves the state as it was. The
// settlement table also watches variable reads and CPUID reads, so it pins down which questions
// get asked as well as the answer.
std::u16string cleaned(std::u16string text) {
    std::u16string buf = text;
    cmdline_clean_whitespace(buf.data());
    // The cleaner sees just a pointer and cannot change the length stored in buf. Rebuilding from
    // c_str() cuts the result at the terminator it left, so dropped trailing blanks do not linger.
    return std::u16string(buf.c_str());
}

// Control characters turn into spaces one for one and runs are not merged, while both ends are
// trimmed: the two newlines in "\ta\n\nb " become the two spaces of "a  b".
TEST(CmdlineClean, Whitespace) {
    EXPECT_EQ(cleaned(u"\ta\n\nb "), u"a  b");
    EXPECT_EQ(cleaned(u"  \x7f\x01 "), u"");
    EXPECT_EQ(cleaned(u""), u"");
    EXPECT_EQ(cleaned(u"quiet\x7fsplash"), u"quiet splash");
    // Units above 0x7F are text.
    EXPECT_EQ(cleaned(u"\u00e9\u0080 x"), u"\u00e9\u0080 x");
    EXPECT_EQ(cleaned(u"a"), u"a");
}

// The settlement's inputs; the CPU is a TDX guest when `confidential`.
struct Settlement {
    const char16_t *loader;  // nullptr: absent
    bool secure_boot;
    const char *embedded;  // nullptr: no .cmdline
    bool confidential;
    const char16_t *expected;  // nullptr: no command line
    bool loader_measured;
    bool secure_boot_asked;
    bool confidential_asked;
};

class SettleTest : public StubTest, public ::testing::WithParamInterface<Settlement> {
  protected:
    void make_tdx_guest() {
        CpuidResult l0 = {0x21, 0, 0, 0};
        FakeCpu::put_text(&l0.ebx, &l0.edx, &l0.ecx, "GenuineIntel");
        fake_cpu.set(0, l0);
        fake_cpu.set(1, {0, 0, 0x80000000u, 0});
        CpuidResult tdx = {};
        FakeCpu::put_text(&tdx.ebx, &tdx.edx, &tdx.ecx, "IntelTDX    ");
        fake_cpu.set(0x21, tdx);
    }

    FakeCpu fake_cpu;
};

TEST_P(SettleTest, Table) {
    const Settlement &c = GetParam();
    if (c.confidential) make_tdx_guest();
    fw.set_secure_boot(c.secure_boot);

    // A fake image: the .cmdline bytes at offset 0x100.
    std::vector<uint8_t> image(0x200, 0);
    SectionSpan sections[UNIFIED_SECTION_COUNT] = {};
    if (c.embedded) {
        size_t n = strlen(c.embedded);
        memcpy(image.data() + 0x100, c.embedded, n);
        sections[UNIFIED_SECTION_CMDLINE] = {n, 0x100, n, 0x100};
    }
    EFI_LOADED_IMAGE_PROTOCOL loaded_image = {};
    loaded_image.ImageBase = image.data();

    CHAR16 *cmdline = c.loader ? pool_string(c.loader) : NULL;
    MeasurementState parameters = NOTHING_YET;
    // Setting up the fake may already have read variables, so the count is taken just before the
    // call and the check below looks at the growth.
    UINTN variable_reads = fw.call_count("GetVariable");
    settle_command_line(&loaded_image, sections, &cmdline, &parameters);

    if (c.expected) {
        EXPECT_EQ(take_string(cmdline), c.expected);
    } else {
        EXPECT_EQ(cmdline, nullptr);
        // Frees nothing when the check above held. After a failure the test goes on, and this
        // releases the unexpected string.
        free_pool(cmdline);
    }
    // Nothing reaches a register here, so a measured line lowers the state
    // from "nothing measured" to "something was not measured".
    EXPECT_EQ(parameters, c.loader_measured ? INCOMPLETE : NOTHING_YET);
    EXPECT_EQ(fw.call_count("GetVariable") > variable_reads, c.secure_boot_asked);
    EXPECT_EQ(!fake_cpu.leaves_read.empty(), c.confidential_asked);
}

// With Secure Boot off, the loader's line beats .cmdline, even in a TDX guest, and no CPUID leaf
// is read. With it on, .cmdline wins without asking the processor. The guest check decides just
// when Secure Boot is on and there is no .cmdline. An absent or empty loader line settles the
// matter before either question.
Settlement settlements[] = {
    // loader,   SB,    .cmdline,        CC,    result,          measured, SB asked, CC asked
    {nullptr, true, "  quiet\tsplash ", true, u"quiet splash", false, false, false},
    {u"", true, "console=ttyS0", true, u"console=ttyS0", false, false, false},
    {nullptr, false, nullptr, false, nullptr, false, false, false},
    {u"", false, nullptr, false, nullptr, false, false, false},
    {u"root=/dev/sda", false, "console=ttyS0", true, u"root=/dev/sda", true, true, false},
    {u"root=/dev/sda", false, nullptr, false, u"root=/dev/sda", true, true, false},
    {u"root=/dev/sda", true, "console=ttyS0", true, u"console=ttyS0", false, true, false},
    {u"root=/dev/sda", true, nullptr, true, nullptr, false, true, true},
    {u"root=/dev/sda", true, nullptr, false, u"root=/dev/sda", true, true, true},
    // A .cmdline of blanks only is an empty command line, not an absent one.
    {nullptr, false, " \t ", false, u"", false, false, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, SettleTest, ::testing::ValuesIn(settlements));

class ExtraTest : public StubTest {
  protected:
    FakeCpu fake_cpu;
};

TEST_F(ExtraTest, AddonExtraAppendsOrReplaces) {
    struct Case {
        const char16_t *cmdline;
        const char16_t *extra;
        const char16_t *expected;
        bool measured;
    } cases[] = {
        {u"quiet", u" rw\t", u"quiet rw", true}, {nullptr, u"rw", u"rw", true},    {u"", u"rw", u"rw", true},
        {u"quiet", u"  ", u"quiet", false},      {u"quiet", u"", u"quiet", false}, {u"quiet", nullptr, u"quiet", false},
        {nullptr, nullptr, nullptr, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(fakefw::narrow(c.extra ? c.extra : u"<null>"));
        CHAR16 *cmdline = c.cmdline ? pool_string(c.cmdline) : NULL;
        // Starts from COMPLETE so that a drop to INCOMPLETE can be told from an untouched state.
        MeasurementState parameters = COMPLETE;
        cmdline_append_extra(&cmdline, c.extra, &parameters);
        if (c.expected) {
            EXPECT_EQ(take_string(cmdline), c.expected);
        } else {
            EXPECT_EQ(cmdline, nullptr);
            free_pool(cmdline);
        }
        EXPECT_EQ(parameters, c.measured ? INCOMPLETE : COMPLETE);
    }
}

class SmbiosExtraTest : public StubTest {
  protected:
    void install_oem(const std::vector<std::string> &strings) { smbios.install(strings); }
    SmbiosOemTable smbios;
    FakeCpu fake_cpu;
};

// The value is UTF-8: the bytes C3 A9 arrive as the single unit U+00E9. The tab and the final
// space go, and one space joins the value to "quiet".
TEST_F(SmbiosExtraTest, ValueIsDecodedCleanedMeasuredAndAppended) {
    install_oem({"io.vostrel.stub.kernel-cmdline-extra=\tconsole=ttyS1 caf\xc3\xa9 "});
    CHAR16 *cmdline = pool_string(u"quiet");
    MeasurementState parameters = NOTHING_YET;
    cmdline_append_smbios_extra(&cmdline, &parameters);
    EXPECT_EQ(take_string(cmdline), u"quiet console=ttyS1 caf\u00e9");
    EXPECT_EQ(parameters, INCOMPLETE);
}

// The first string with the matching key decides, even when its value is empty, so "late" is not
// picked up.
TEST_F(SmbiosExtraTest, EmptyValueOrNoStringAddsNothing) {
    install_oem({"io.vostrel.stub.kernel-cmdline-extra=", "io.vostrel.stub.kernel-cmdline-extra=late"});
    CHAR16 *cmdline = pool_string(u"quiet");
    MeasurementState parameters = NOTHING_YET;
    cmdline_append_smbios_extra(&cmdline, &parameters);
    EXPECT_EQ(take_string(cmdline), u"quiet");
    EXPECT_EQ(parameters, NOTHING_YET);

    // Three spaces clean down to nothing, so an absent line stays null instead of turning into an
    // empty string.
    install_oem({"io.vostrel.stub.kernel-cmdline-extra=   "});
    cmdline = NULL;
    cmdline_append_smbios_extra(&cmdline, &parameters);
    EXPECT_EQ(cmdline, nullptr);
    EXPECT_EQ(parameters, NOTHING_YET);
}

}  // namespace

// Section lookup: header checks, name comparison, first match, size clamping,
// profiles, the image and buffer bounds, and the .dtbauto rule.
#include <sys/mman.h>
#include <unistd.h>

#include "pe-images.h"
#include "stub-test.h"

#include "efi/guids.h"

namespace {

// --- name comparison and header checks ------------------------------------

TEST(PeSectionNameEqual, ComparesAtMostEightBytes) {
    // The .dtb and .dtbauto rows are one pair in both orders: a name that is a prefix of the other
    // is unequal whichever side is the shorter. The X and Y row differs at the ninth character
    // alone, since .dtbauto is exactly 8 long, so the comparison has ended before it gets there.
    // Case counts, and two empty names are equal.
    struct Case {
        const char *a;
        const char *b;
        bool equal;
    } cases[] = {
        {".cmdline", ".cmdline", true}, {".dtb", ".dtbauto", false},
        {".dtbauto", ".dtb", false},    {".dtbautoX", ".dtbautoY", true},  // only 8 bytes count
        {".orvix", ".orvi", false},     {"", "", true},
        {".osrel", ".OSREL", false},
    };
    for (const Case &c : cases) EXPECT_EQ(pe_section_name_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;

    // Null equals null but not a name, on either side, so a caller may pass a null name without
    // checking it first.
    EXPECT_TRUE(pe_section_name_equal(nullptr, nullptr));
    EXPECT_FALSE(pe_section_name_equal(nullptr, ".orvix"));
    EXPECT_FALSE(pe_section_name_equal(".orvix", nullptr));

    // A header name of 8 characters has no NUL behind it.
    const char header_name[8] = {'.', 'p', 'c', 'r', 'p', 'k', 'e', 'y'};
    // The literal has its terminator at index 8, where the array has already ended. The comparison
    // must stop after eight bytes; a ninth read would leave the array.
    EXPECT_TRUE(pe_section_name_equal(header_name, ".pcrpkey"));
    EXPECT_FALSE(pe_section_name_equal(header_name, ".pcrsig"));
}

class VerifyPeTest : public StubTest {};

TEST_F(VerifyPeTest, MachineSignatureSectionCountAndMagic) {
    // Each row after the first changes one field of a good header. native is the answer with the
    // last argument false, compat the answer with it true. That argument widens the machine check
    // alone: machine 0 passes with it, while IA32, a bad signature, a zero section count and the
    // ROM magic fail both ways. The signature rows alter its second and fourth byte, so looking at
    // the 'P' alone, or at the letters without the two zero bytes behind them, would not pass.
    struct Case {
        const char *what;
        void (*change)(PeFileHeader *);
        bool native;
        bool compat;
    } cases[] = {
        {"x86-64 PE32+", [](PeFileHeader *) {}, true, true},
        {"PE32 magic", [](PeFileHeader *pe) { pe->OptionalHeaderMagic = PE_OPTIONAL_MAGIC_PE32; }, true, true},
        {"machine 0", [](PeFileHeader *pe) { pe->Machine = 0; }, false, true},
        {"IA32", [](PeFileHeader *pe) { pe->Machine = PE_MACHINE_IA32; }, false, false},
        {"signature PF", [](PeFileHeader *pe) { pe->Magic[1] = 'F'; }, false, false},
        {"signature PE\\0x", [](PeFileHeader *pe) { pe->Magic[3] = 'x'; }, false, false},
        {"no sections", [](PeFileHeader *pe) { pe->NumberOfSections = 0; }, false, false},
        {"ROM magic", [](PeFileHeader *pe) { pe->OptionalHeaderMagic = 0x107; }, false, false},
    };
    for (const Case &c : cases) {
        // Built anew for each row, because the change is made in place and would otherwise carry
        // over into the next one.
        MemoryImage image({{".text", "code"}});
        c.change(image.pe());
        const DosFileHeader *dos = (const DosFileHeader *)image.base();
        EXPECT_EQ(verify_pe(dos, image.pe(), false), c.native) << c.what;
        EXPECT_EQ(verify_pe(dos, image.pe(), true), c.compat) << c.what;
    }
}

TEST_F(VerifyPeTest, NullDosHeaderIsAnAssertion) {
    MemoryImage image({{".text", "code"}});
    // The PE header is a good one, so the null DOS header alone causes the halt. The assertion
    // text is then read back from the console.
    EXPECT_HALT(verify_pe(nullptr, image.pe(), false), "halt");
    EXPECT_NE(console().find("Assertion 'dos' failed"), std::string::npos) << console();
}

TEST_F(VerifyPeTest, SectionTableFromBaseChecksMzAndPeOffset) {
    MemoryImage good({{".text", "code"}, {".orvix", "kernel"}});
    const PeSectionHeader *table = nullptr;
    size_t n = 0;
    uint64_t size = 0;
    ASSERT_EQ(pe_section_table_from_base(good.base(), &table, &n, &size), EFI_SUCCESS);
    // The table is returned as a pointer into the image, not as a copy, so it lives only as long
    // as the image does.
    EXPECT_EQ(table, good.table());
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(size, good.image_size());

    MemoryImage no_mz({{".text", "code"}});
    no_mz.bytes[0] = 'Z';
    // An offset of 0x3F is one below 0x40, the length of a DOS header, so the PE header would
    // overlap it.
    MemoryImage low_offset({{".text", "code"}});
    ((DosFileHeader *)low_offset.bytes.data())->ExeHeader = 0x3F;
    MemoryImage ia32({{".text", "code"}}, PE_MACHINE_IA32);
    // Machine 0 is what verify_pe accepts in compatibility mode. Its refusal below shows that a
    // lookup from a base address uses the strict check.
    MemoryImage compat({{".text", "code"}}, 0);
    for (MemoryImage *bad : {&no_mz, &low_offset, &ia32, &compat}) {
        // Cleared each time round, since the good image left a pointer in it; still null
        // afterwards, it shows that a refused image does not write the output.
        table = nullptr;
        EXPECT_EQ(pe_section_table_from_base(bad->base(), &table, &n, &size), EFI_LOAD_ERROR);
        EXPECT_EQ(table, nullptr);
        SectionVector v;
        EXPECT_EQ(pe_memory_locate_sections(bad->base(), unified_sections, v.spans), EFI_LOAD_ERROR);
    }
    EXPECT_HALT(pe_section_table_from_base(nullptr, &table, &n, &size), "halt");
    EXPECT_NE(console().find("Assertion 'base' failed"), std::string::npos) << console();
}

// --- records ----------------------------------------------------------------

class LocateTest : public StubTest {};

TEST_F(LocateTest, FirstMatchSizesAndEightCharacterNames) {
    // The two .cmdline headers test that the first match wins. .pcrpkey fills its 8-byte name
    // field, leaving no room for a terminator, and .dtb must not be taken for .dtbauto. The
    // .osrel, .initrd and .uname entries set the virtual size apart from the raw size in the three
    // ways that matter: below it, above it, and zero.
    MemoryImage image({
        {".cmdline", "first"},
        {".cmdline", "second"},
        {".pcrpkey", "key"},
        {".dtb", "blob"},
        {".osrel", "ID=x", /*vsize=*/4, 0, /*raw_size=*/0x200, 0x1234},     // raw above virtual
        {".initrd", "initrd", /*vsize=*/0x3000, 0, /*raw_size=*/6, 0x800},  // raw below virtual
        {".uname", "", /*vsize=*/0},
    });
    SectionVector v;
    ASSERT_EQ(pe_memory_locate_sections(image.base(), unified_sections, v.spans), EFI_SUCCESS);

    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_CMDLINE]), "first");
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_PCRPKEY]), "key");
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_DTB]), "blob");
    EXPECT_FALSE(v.present(UNIFIED_SECTION_DTBAUTO));  // ".dtbauto" is not ".dtb"

    // The memory size is the virtual size, and the file size is the raw size clamped to it:
    // min(0x200, 4) = 4 here, min(6, 0x3000) = 6 for .initrd. Without the clamp, .osrel would
    // claim 0x200 bytes of file for a section of 4.
    EXPECT_EQ(v[UNIFIED_SECTION_OSREL].memory_size, 4u);
    EXPECT_EQ(v[UNIFIED_SECTION_OSREL].file_size, 4u);
    EXPECT_EQ(v[UNIFIED_SECTION_OSREL].file_offset, 0x1234u);
    EXPECT_EQ(v[UNIFIED_SECTION_INITRD].memory_size, 0x3000u);
    EXPECT_EQ(v[UNIFIED_SECTION_INITRD].file_size, 6u);
    // Entry 5 of the table is .initrd, counting both .cmdline headers. The offset in memory is
    // relative to the image base, as in the header.
    EXPECT_EQ(v[UNIFIED_SECTION_INITRD].memory_offset, image.table()[5].VirtualAddress);

    // VirtualSize 0 writes a record that reads as absent.
    EXPECT_FALSE(v.present(UNIFIED_SECTION_UNAME));
    // A section with no header at all gives the same result as the zero-sized .uname: a memory
    // size of 0 is the one mark of absence.
    EXPECT_FALSE(v.present(UNIFIED_SECTION_ORVIX));
    EXPECT_EQ(console(), "");
}

TEST_F(LocateTest, LookupNeverClearsARecord) {
    MemoryImage image({{".osrel", "ID=x"}});
    SectionVector v;
    // A record from an earlier lookup, for a section this image does not have. It has to survive,
    // because a profile's sections are laid over the base sections by a second lookup into the
    // same spans. The other side of this rule is that a caller wanting a fresh answer must pass
    // zeroed spans.
    v[UNIFIED_SECTION_CMDLINE] = SectionSpan{1, 2, 3, 4};
    ASSERT_EQ(pe_memory_locate_sections(image.base(), unified_sections, v.spans), EFI_SUCCESS);
    EXPECT_EQ(v[UNIFIED_SECTION_CMDLINE].memory_size, 1u);
    EXPECT_EQ(v[UNIFIED_SECTION_CMDLINE].file_offset, 4u);
    EXPECT_TRUE(v.present(UNIFIED_SECTION_OSREL));
}

TEST_F(LocateTest, SectionBeyondSizeOfImageIsAbsent) {
    // The first .cmdline claims more memory than the image has; the second one
    // (in bounds) is the one found, and the oversized .orvix is not there at all.
    MemoryImage image({{".cmdline", "big", /*vsize=*/0x10000, /*va=*/0x1000},
                       {".cmdline", "fits", UINT32_MAX, /*va=*/0x2000},
                       {".orvix", "kernel", UINT32_MAX, /*va=*/0x3000}},
                      PE_MACHINE_X64, /*size_of_image=*/0x4000);
    // Patched after the image is built. The limits work out as follows: the first .cmdline ends at
    // 0x1000 + 0x10000 = 0x11000, far past 0x4000, and .orvix ends at 0x3000 + 0x1001 = 0x4001,
    // one byte past it.
    image.table()[2].VirtualSize = 0x1001;  // .orvix at 0x3000 would end at 0x4001

    SectionVector v;
    ASSERT_EQ(pe_memory_locate_sections(image.base(), unified_sections, v.spans), EFI_SUCCESS);
    // An oversized header does not count as the first match; the search goes on to the next header
    // of that name.
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_CMDLINE]), "fits");
    EXPECT_FALSE(v.present(UNIFIED_SECTION_ORVIX));

    // Ending exactly at SizeOfImage is inside.
    image.table()[2].VirtualSize = 0x1000;
    // 0x3000 + 0x1000 = 0x4000 equals the limit and passes. Each step takes new spans, since a
    // record found here would still be there after a lookup that finds nothing.
    SectionVector w;
    ASSERT_EQ(pe_memory_locate_sections(image.base(), unified_sections, w.spans), EFI_SUCCESS);
    EXPECT_EQ(w[UNIFIED_SECTION_ORVIX].memory_size, 0x1000u);

    // An address near 4 GiB does not wrap around.
    image.table()[2].VirtualAddress = 0xFFFFF000;
    // The sum is 0x100001000. Cut to 32 bits it would be 0x1000, which lies below 0x4000 and would
    // pass as inside, so the end has to be computed in a wider type.
    image.table()[2].VirtualSize = 0x2000;
    SectionVector x;
    ASSERT_EQ(pe_memory_locate_sections(image.base(), unified_sections, x.spans), EFI_SUCCESS);
    EXPECT_FALSE(x.present(UNIFIED_SECTION_ORVIX));
}

TEST_F(LocateTest, ArgumentAssertions) {
    SectionVector v;
    // A null table is refused as soon as the count says there is something to read. The count of 0
    // below is the one case in which it may be null.
    EXPECT_HALT(pe_locate_sections_internal(nullptr, 1, kernel_sections, 0, 0, nullptr, nullptr, v.spans), "halt");
    EXPECT_NE(console().find("Assertion 'section_table || n_section_table == 0' failed"), std::string::npos)
        << console();

    // An empty table is fine and writes nothing.
    assert_in_progress = false;
    pe_locate_sections_internal(nullptr, 0, kernel_sections, 0, 0, nullptr, nullptr, v.spans);
    EXPECT_EQ(v.spans[0].memory_size, 0u);

    EXPECT_HALT(looking_for_dbauto(nullptr), "halt");
    EXPECT_NE(console().find("Assertion 'section_names' failed"), std::string::npos) << console();
}

// --- profiles ---------------------------------------------------------------

// The headers .cmdline, .osrel, .profile, .cmdline, .profile, .uname.
MemoryImage six_header_image() {
    // By index the entries are 0 to 5. Each .profile header opens a slice that runs up to the next
    // one or to the end of the table, and what stands before the first .profile is the base. So
    // the base is entries 0 and 1, profile 0 is entries 2 and 3, and profile 1 is entries 4 and 5.
    return MemoryImage({
        {".cmdline", "cmdline-1"},
        {".osrel", "osrel"},
        {".profile", "profile-0"},
        {".cmdline", "cmdline-2"},
        {".profile", "profile-1"},
        {".uname", "uname"},
    });
}

class ProfileTest : public StubTest {};

TEST_F(ProfileTest, SixHeaderExampleSlices) {
    MemoryImage image = six_header_image();
    PeSectionHeader *t = image.table();

    // The third argument is where the slice starts and the fourth says which kind it is. The base
    // starts at the first header and ends before a .profile; a profile starts on its own .profile
    // header and counts it, which is why profile 0 has length 2 with one .cmdline in it.
    EXPECT_EQ(pe_section_table_find_profile_length(t, 6, t, PROFILE_BASE), 2u);
    EXPECT_EQ(pe_section_table_find_profile_length(t, 6, t + 2, 0), 2u);
    EXPECT_EQ(pe_section_table_find_profile_length(t, 6, t + 4, 1), 2u);

    SectionVector base;
    // The base lookup must stop at entry 2. If it ran on through the table, it would also find
    // .profile and .uname, which belong to the profiles.
    ASSERT_EQ(pe_locate_profile_sections(t, 6, PROFILE_BASE, image.address(), image.image_size(), base.spans),
              EFI_SUCCESS);
    EXPECT_EQ(image.contents(base[UNIFIED_SECTION_CMDLINE]), "cmdline-1");
    EXPECT_EQ(image.contents(base[UNIFIED_SECTION_OSREL]), "osrel");
    EXPECT_FALSE(base.present(UNIFIED_SECTION_PROFILE));
    EXPECT_FALSE(base.present(UNIFIED_SECTION_UNAME));

    // A profile's slice holds nothing of the base, so .osrel is absent here. Putting the two
    // together is left to the caller.
    SectionVector p0;
    ASSERT_EQ(pe_locate_profile_sections(t, 6, 0, image.address(), image.image_size(), p0.spans), EFI_SUCCESS);
    EXPECT_EQ(image.contents(p0[UNIFIED_SECTION_PROFILE]), "profile-0");
    EXPECT_EQ(image.contents(p0[UNIFIED_SECTION_CMDLINE]), "cmdline-2");
    EXPECT_FALSE(p0.present(UNIFIED_SECTION_OSREL));
    EXPECT_FALSE(p0.present(UNIFIED_SECTION_UNAME));

    SectionVector p1;
    ASSERT_EQ(pe_locate_profile_sections(t, 6, 1, image.address(), image.image_size(), p1.spans), EFI_SUCCESS);
    EXPECT_EQ(image.contents(p1[UNIFIED_SECTION_PROFILE]), "profile-1");
    EXPECT_EQ(image.contents(p1[UNIFIED_SECTION_UNAME]), "uname");
    EXPECT_FALSE(p1.present(UNIFIED_SECTION_CMDLINE));

    // The table has two .profile headers, numbered 0 and 1, so number 2 does not exist. The spans
    // stay as they were passed in.
    SectionVector p2;
    EXPECT_EQ(pe_locate_profile_sections(t, 6, 2, image.address(), image.image_size(), p2.spans), EFI_NOT_FOUND);
    for (const SectionSpan &s : p2.spans) EXPECT_EQ(s.memory_size, 0u);
}

TEST_F(ProfileTest, SixHeaderExampleOverlay) {
    MemoryImage image = six_header_image();
    PeSectionHeader *t = image.table();

    // The order is base first, then the profile into the same spans. The second call replaces what
    // the profile has, here .cmdline, and leaves the rest, here .osrel. The other way round, the
    // base's cmdline-1 would overwrite the profile's cmdline-2.
    SectionVector v0;
    ASSERT_EQ(pe_locate_profile_sections(t, 6, PROFILE_BASE, image.address(), image.image_size(), v0.spans),
              EFI_SUCCESS);
    ASSERT_EQ(pe_locate_profile_sections(t, 6, 0, image.address(), image.image_size(), v0.spans), EFI_SUCCESS);
    EXPECT_EQ(image.contents(v0[UNIFIED_SECTION_CMDLINE]), "cmdline-2");
    EXPECT_EQ(image.contents(v0[UNIFIED_SECTION_OSREL]), "osrel");
    EXPECT_EQ(image.contents(v0[UNIFIED_SECTION_PROFILE]), "profile-0");
    EXPECT_FALSE(v0.present(UNIFIED_SECTION_UNAME));

    // Profile 1 has no .cmdline of its own, so the base's one stays, and .uname is added from the
    // profile.
    SectionVector v1;
    ASSERT_EQ(pe_locate_profile_sections(t, 6, PROFILE_BASE, image.address(), image.image_size(), v1.spans),
              EFI_SUCCESS);
    ASSERT_EQ(pe_locate_profile_sections(t, 6, 1, image.address(), image.image_size(), v1.spans), EFI_SUCCESS);
    EXPECT_EQ(image.contents(v1[UNIFIED_SECTION_CMDLINE]), "cmdline-1");
    EXPECT_EQ(image.contents(v1[UNIFIED_SECTION_OSREL]), "osrel");
    EXPECT_EQ(image.contents(v1[UNIFIED_SECTION_PROFILE]), "profile-1");
    EXPECT_EQ(image.contents(v1[UNIFIED_SECTION_UNAME]), "uname");
}

TEST_F(ProfileTest, ImagesWithoutProfilesOrStartingWithOne) {
    MemoryImage plain({{".orvix", "kernel"}, {".cmdline", "quiet"}});
    SectionVector v;
    ASSERT_EQ(pe_locate_profile_sections(plain.table(), 2, PROFILE_BASE, plain.address(), plain.image_size(), v.spans),
              EFI_SUCCESS);
    EXPECT_EQ(plain.contents(v[UNIFIED_SECTION_CMDLINE]), "quiet");
    // Without a .profile header the whole table is the base, and even profile 0 is not found. A
    // caller can tell from this that the image has no profiles.
    EXPECT_EQ(pe_locate_profile_sections(plain.table(), 2, 0, plain.address(), plain.image_size(), v.spans),
              EFI_NOT_FOUND);
    EXPECT_EQ(pe_locate_profile_sections(plain.table(), 2, 1, plain.address(), plain.image_size(), v.spans),
              EFI_NOT_FOUND);
    // Two failed lookups have used these spans since, and the base record is still intact.
    EXPECT_EQ(plain.contents(v[UNIFIED_SECTION_CMDLINE]), "quiet");

    MemoryImage leading({{".profile", "p0"}, {".cmdline", "c0"}, {".profile", "p1"}});
    SectionVector base;
    // With .profile as the first header the base has length 0. That is a success with nothing
    // written, unlike an empty table, for which the base lookup does not succeed.
    EXPECT_EQ(pe_section_table_find_profile_length(leading.table(), 3, leading.table(), PROFILE_BASE), 0u);
    ASSERT_EQ(pe_locate_profile_sections(leading.table(), 3, PROFILE_BASE, leading.address(), leading.image_size(),
                                         base.spans),
              EFI_SUCCESS);
    for (const SectionSpan &s : base.spans) EXPECT_EQ(s.memory_size, 0u);
    SectionVector p0;
    ASSERT_EQ(pe_locate_profile_sections(leading.table(), 3, 0, leading.address(), leading.image_size(), p0.spans),
              EFI_SUCCESS);
    EXPECT_EQ(leading.contents(p0[UNIFIED_SECTION_PROFILE]), "p0");
    EXPECT_EQ(leading.contents(p0[UNIFIED_SECTION_CMDLINE]), "c0");
    // The last profile runs to the end of the table.
    EXPECT_EQ(pe_section_table_find_profile_length(leading.table(), 3, leading.table() + 2, 1), 1u);
}

TEST_F(ProfileTest, EmptyTablesAndAssertions) {
    SectionVector v;
    // A null table with a count of 0 is an ordinary "not found", for the base as well as for a
    // profile.
    EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, PROFILE_BASE, 0, 0, v.spans), EFI_NOT_FOUND);
    EXPECT_EQ(pe_locate_profile_sections(nullptr, 0, 0, 0, 0, v.spans), EFI_NOT_FOUND);

    MemoryImage image = six_header_image();
    PeSectionHeader *t = image.table();
    EXPECT_EQ(pe_locate_profile_sections(t, 0, 3, image.address(), image.image_size(), v.spans), EFI_NOT_FOUND);

    // The calls that break a precondition. A table that is not null but has a count of 0 halts for
    // the base, although it merely gives "not found" for profile 3 above. The next two put the
    // start one past the end and one before the table; the last starts a profile on .osrel, which
    // is not a .profile header.
    struct Case {
        const char *expression;
        void (*call)(PeSectionHeader *t);
    } cases[] = {
        {"n_section_table > 0",
         [](PeSectionHeader *t) {
             // Only a lambda without captures converts to a plain function pointer, so the spans
             // have to be its own.
             SectionVector w;
             pe_locate_profile_sections(t, 0, PROFILE_BASE, 0x1000, 0x10000, w.spans);
         }},
        {"start < section_table + n_section_table",
         [](PeSectionHeader *t) { pe_section_table_find_profile_length(t, 6, t + 6, 0); }},
        {"start >= section_table", [](PeSectionHeader *t) { pe_section_table_find_profile_length(t + 1, 5, t, 0); }},
        {"pe_section_name_equal", [](PeSectionHeader *t) { pe_section_table_find_profile_length(t, 6, t + 1, 0); }},
    };
    for (const Case &c : cases) {
        // The captured text and the assertion flag are reset for each case, so the message found
        // below comes from this call and not from the one before.
        fw.con_out.clear_capture();
        assert_in_progress = false;
        EXPECT_HALT(c.call(t), "halt");
        EXPECT_NE(console().find(std::string("Assertion '") + c.expression), std::string::npos) << console();
    }
}

// --- .dtbauto -------------------------------------------------------------

class DtbautoTest : public StubTest {};

TEST_F(DtbautoTest, NeedsAValidationBase) {
    MemoryImage image({{".dtbauto", "blob"}});
    SectionVector v;
    // The base address is 0, and unified_sections asks for .dtbauto, which cannot be judged
    // without reading the blob at its loaded address.
    EXPECT_HALT(pe_locate_sections(image.table(), 1, unified_sections, 0, image.image_size(), v.spans), "halt");
    EXPECT_NE(console().find("Assertion 'validate_base != 0' failed"), std::string::npos) << console();

    // The inner lookup writes nothing for .dtbauto without a base.
    assert_in_progress = false;
    SectionVector w;
    pe_locate_sections_internal(image.table(), 1, unified_sections, 0, image.image_size(), nullptr, nullptr, w.spans);
    EXPECT_FALSE(w.present(UNIFIED_SECTION_DTBAUTO));
}

TEST_F(DtbautoTest, NoBlobIsChosenUntilHardwareIdsMatch) {
    MemoryImage image({{".dtbauto", "blob-a"},
                       {".dtbauto", "blob-b"},
                       {".hwids", std::string(64, '\0')},
                       {".dtb", "plain"},
                       {".cmdline", "quiet"}});

    // With a .hwids table: the match fails, says so in grey, and the other
    // sections are found as usual.
    SectionVector v;
    ASSERT_EQ(pe_memory_locate_sections(image.base(), unified_sections, v.spans), EFI_SUCCESS);
    EXPECT_FALSE(v.present(UNIFIED_SECTION_DTBAUTO));
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_DTB]), "plain");
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_CMDLINE]), "quiet");
    EXPECT_TRUE(v.present(UNIFIED_SECTION_HWIDS));
    EXPECT_NE(console().find("@pe_locate_sections: HWID matching failed, no DT blob will be selected.\r\n"),
              std::string::npos)
        << console();
    // 0x07 is light grey on black, and it is the first attribute set, so the message starts out in
    // grey.
    EXPECT_EQ(fw.con_out.attribute_calls.front(), 0x07u);

    // A firmware devicetree decides instead; .hwids is not consulted.
    fw.con_out.clear_capture();
    // Static, so that the pointer handed to the firmware's table stays valid for as long as the
    // table may refer to it.
    static char firmware_dtb[16];
    ASSERT_EQ(BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, firmware_dtb), EFI_SUCCESS);
    SectionVector w;
    ASSERT_EQ(pe_memory_locate_sections(image.base(), unified_sections, w.spans), EFI_SUCCESS);
    EXPECT_FALSE(w.present(UNIFIED_SECTION_DTBAUTO));
    EXPECT_EQ(console(), "");

    // Without .hwids nothing is said and nothing is chosen.
    ASSERT_EQ(BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, nullptr), EFI_SUCCESS);
    // Installing a null table has removed the devicetree entry. If it were still there, it would
    // decide again and the missing .hwids would not be what is tested.
    MemoryImage no_hwids({{".dtbauto", "blob-a"}, {".cmdline", "quiet"}});
    SectionVector x;
    ASSERT_EQ(pe_memory_locate_sections(no_hwids.base(), unified_sections, x.spans), EFI_SUCCESS);
    EXPECT_FALSE(x.present(UNIFIED_SECTION_DTBAUTO));
    EXPECT_TRUE(x.present(UNIFIED_SECTION_CMDLINE));
    EXPECT_EQ(console(), "");
}

// --- images in a buffer ---------------------------------------------------

class BufferTest : public StubTest {};

// Bytes that end right before an inaccessible page, so that reading one byte
// past them faults.
class GuardedBytes {
  public:
    // Rounds the capacity up to whole pages and maps one page more, which then loses its access
    // rights. With 4096-byte pages, a capacity of 400 gives 4096 usable bytes in a mapping of
    // 8192.
    explicit GuardedBytes(size_t capacity) {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        accessible_ = (capacity + page - 1) / page * page;
        map_ = (uint8_t *)mmap(nullptr, accessible_ + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // A constructor cannot use the ASSERT macros, which return from the function on failure,
        // so these are EXPECT.
        EXPECT_NE(map_, MAP_FAILED);
        EXPECT_EQ(mprotect(map_ + accessible_, page, PROT_NONE), 0);
        total_ = accessible_ + page;
    }
    ~GuardedBytes() { munmap(map_, total_); }
    // A copy of the first `size` bytes of `data`, ending at the guard page.
    const void *hold(const std::vector<uint8_t> &data, size_t size) {
        // Counted back from the guard page, so the last byte held is the last one that can be
        // read. With size 0 the pointer is the guard page itself, and a single read faults. The
        // size must not exceed the usable bytes or the data. Each call overwrites the previous
        // copy, so an earlier pointer goes stale.
        uint8_t *start = map_ + accessible_ - size;
        memcpy(start, data.data(), size);
        return start;
    }

  private:
    uint8_t *map_ = nullptr;
    size_t accessible_ = 0;
    size_t total_ = 0;
};

TEST_F(BufferTest, EveryHeaderReadStaysInsideTheBuffer) {
    MemoryImage image({{".text", "code"}, {".compat", "record"}});
    const size_t table_end = MemoryImage::PE_OFFSET + 0x18 + MemoryImage::OPTIONAL_HEADER_SIZE + 2 * 40;

    // The image cut short at every length up to the end of its section table,
    // each copy followed by a guard page: a read past the given size faults,
    // and every length below the table's end must be refused.
    GuardedBytes guarded(table_end);
    // The bound is inclusive: the last pass has exactly the bytes the headers need and must
    // succeed, which shows that the refusals before it are not too strict.
    for (size_t size = 0; size <= table_end; size++) {
        const void *buffer = guarded.hold(image.bytes, size);
        const PeFileHeader *pe = nullptr;
        const PeSectionHeader *table = nullptr;
        size_t n = 0;
        EFI_STATUS err = pe_section_table_from_buffer(buffer, size, true, &pe, &table, &n);
        if (size < table_end)
            EXPECT_EQ(err, EFI_LOAD_ERROR) << "size " << size;
        else {
            ASSERT_EQ(err, EFI_SUCCESS);
            // Both pointers lead into the caller's buffer. The table starts two headers of 40
            // bytes before the end.
            EXPECT_EQ((const uint8_t *)pe, (const uint8_t *)buffer + MemoryImage::PE_OFFSET);
            EXPECT_EQ((const uint8_t *)table, (const uint8_t *)buffer + table_end - 2 * 40);
            EXPECT_EQ(n, 2u);
        }
    }

    // A PE offset far beyond the buffer, or one that wraps, is refused.
    ((DosFileHeader *)image.bytes.data())->ExeHeader = 0xFFFFFFF0u;
    const PeSectionHeader *table = nullptr;
    size_t n = 0;
    // In 32 bits, 0xFFFFFFF0 plus the 0x18 bytes up to the optional header would wrap to 8 and
    // seem to lie inside. The null argument shows that the PE header output is optional.
    EXPECT_EQ(pe_section_table_from_buffer(guarded.hold(image.bytes, table_end), table_end, true, nullptr, &table, &n),
              EFI_LOAD_ERROR);
}

TEST_F(BufferTest, CompatibilityOnlyWhenAllowed) {
    MemoryImage image({{".text", "code"}}, 0);
    const PeSectionHeader *table;
    size_t n;
    // The same image with machine 0 is refused or accepted by the third argument alone.
    EXPECT_EQ(pe_section_table_from_buffer(image.base(), image.bytes.size(), false, nullptr, &table, &n),
              EFI_LOAD_ERROR);
    EXPECT_EQ(pe_section_table_from_buffer(image.base(), image.bytes.size(), true, nullptr, &table, &n), EFI_SUCCESS);
}

TEST_F(BufferTest, SectionsBeyondTheBufferAreAbsent) {
    MemoryImage image({{".text", "code"}, {".compat", "record"}});
    const PeSectionHeader *table;
    size_t n;
    ASSERT_EQ(pe_section_table_from_buffer(image.base(), image.bytes.size(), true, nullptr, &table, &n), EFI_SUCCESS);

    // The end of .compat serves as the limit for both lookups. If the section sat at 0x2000, its 6
    // bytes would end at 0x2006: a limit of 0x2006 keeps it and 0x2005 drops it.
    uint32_t compat_end = table[1].VirtualAddress + table[1].VirtualSize;
    SectionSpan found[KERNEL_SECTION_COUNT] = {};
    pe_locate_sections(table, n, kernel_sections, image.address(), compat_end, found);
    EXPECT_EQ(found[KERNEL_SECTION_COMPAT].memory_size, 6u);

    // A section that is cut by even one byte is dropped whole, not shortened. The spans start
    // zeroed because a miss writes nothing.
    SectionSpan cut[KERNEL_SECTION_COUNT] = {};
    pe_locate_sections(table, n, kernel_sections, image.address(), compat_end - 1, cut);
    EXPECT_EQ(cut[KERNEL_SECTION_COMPAT].memory_size, 0u);
}

}  // namespace

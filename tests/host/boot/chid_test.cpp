// Hardware IDs: trimming, the CHIDs of SMBIOS fields, the .hwids selection
// rules, and the choice of a .dtbauto section.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "boot/chid.h"
#include "boot/pe.h"
#include "efi/guids.h"
#include "fdt-builder.h"
#include "pe-images.h"
#include "stub-test.h"
#include "utf16-text.h"

using fakefw::Bytes;

namespace {

// Copies the 16 bytes in memory order, so a list shows a GUID as it lies in a table, not as it is
// printed. The copy length is fixed: a list shorter than 16 would be read past its end.
EFI_GUID guid_of_bytes(std::initializer_list<uint8_t> bytes) {
    EFI_GUID g;
    memcpy(&g, std::data(bytes), 16);
    return g;
}

// The CHID of the example machine: Manufacturer ACME, Family Rocket, type 11.
const EFI_GUID ACME_ROCKET_TYPE11 = guid_of_bytes(
    {0x03, 0xc8, 0xf6, 0xa9, 0xaa, 0xa7, 0x4e, 0x52, 0x9e, 0xf7, 0x4f, 0x94, 0x7d, 0xac, 0x87, 0x44});

// The CHID computed the long way: SHA-1 over the namespace and the UTF-16LE
// text, then the version-5 bits, in GUID byte order.
EFI_GUID expected_chid(const std::u16string &text) {
    Bytes input = {0x70, 0xff, 0xd8, 0x12, 0x4c, 0x7f, 0x4c, 0x7d, 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes units = fakefw::bytes_of(text);
    input.insert(input.end(), units.begin(), units.end());
    fakefw::Sha1 d = fakefw::sha1_of(input.data(), input.size());
    // The digest counts as big-endian while a GUID holds its first three fields little-endian in
    // memory, so bytes 0-3, 4-5 and 6-7 are swapped and the rest stay in place. The version nibble
    // replaces the high half of d[6], which lands at index 7 after the swap: 0xAB would become
    // 0x5B. The two top bits of d[8] become binary 10.
    return guid_of_bytes({d[3], d[2], d[1], d[0], d[5], d[4], d[7], (uint8_t)((d[6] & 0x0F) | 0x50),
                          (uint8_t)((d[8] & 0x3F) | 0x80), d[9], d[10], d[11], d[12], d[13], d[14], d[15]});
}

bool same(const EFI_GUID &a, const EFI_GUID &b) { return memcmp(&a, &b, sizeof(a)) == 0; }

// SMBIOS type 1 (length 0x1B: manufacturer, product, SKU, family) and type 2
// (length 8: manufacturer, product) with these strings; an empty string is
// string number 0 (none), an empty vector leaves the structure out.
Bytes smbios_structures(const std::vector<std::string> &system, const std::vector<std::string> &baseboard) {
    Bytes t;
    // Writes one structure: the header, then its string set. Strings are numbered from 1 in the
    // order they are stored, and the number goes into the header byte that offsets names for that
    // list position, so offsets needs an entry for each string. With {"ACME", "", "", "Rocket"},
    // byte 0x04 becomes 1, byte 0x1A becomes 2, and 0x05 and 0x19 stay 0.
    auto add = [&](Bytes header, const std::vector<std::string> &list, std::vector<size_t> offsets) {
        Bytes strings;
        uint8_t n = 0;
        for (size_t i = 0; i < list.size(); i++) {
            if (list[i].empty()) continue;
            header[offsets[i]] = ++n;
            strings.insert(strings.end(), list[i].begin(), list[i].end());
            strings.push_back(0);
        }
        // A string set ends with an empty string, and one without strings still takes two NULs.
        // This supplies the first of the two; otherwise the last string's own NUL does that job.
        if (strings.empty()) strings.push_back(0);
        strings.push_back(0);
        t.insert(t.end(), header.begin(), header.end());
        t.insert(t.end(), strings.begin(), strings.end());
    };
    if (!system.empty()) {
        // The vector's size and the length byte s[1] must agree, because a reader finds the
        // strings by skipping that many bytes from the start of the structure.
        Bytes s(0x1B, 0);
        s[0] = 1;
        s[1] = 0x1B;
        // The offsets follow the order manufacturer, product, SKU, family. chids_for picks the
        // fields from the same vector by the same positions, so the two must change together.
        add(s, system, {0x04, 0x05, 0x19, 0x1A});
    }
    if (!baseboard.empty()) add(Bytes{2, 8, 0, 0, 0, 0, 0, 0}, baseboard, {0x04, 0x05});
    // The end-of-table structure, type 127 with length 4 and an empty string set. It is there even
    // when both vectors are empty, so the table is well formed in that case too.
    t.insert(t.end(), {127, 4, 0, 0, 0, 0});
    return t;
}

// A .hwids section: the entries, a terminator, then the strings.
struct Hwids {
    struct Entry {
        uint32_t descriptor;
        EFI_GUID chid;
        std::string compatible;  // "" with offset 0
        // A value of 0 or more overrides the computed offset even if a string was stored, which
        // lets a test point outside the table.
        int64_t offset = -1;     // -1: where the string lands
    };
    std::vector<Entry> entries;
    // When false, the last entry is followed directly by the strings, or by the end of the table
    // if there are none.
    bool terminator = true;

    Bytes build() const {
        size_t strings_at = (entries.size() + (terminator ? 1 : 0)) * sizeof(HwidDevice);
        // The zero fill is what makes the terminator: its slot is never written, so its descriptor
        // stays 0.
        Bytes b(strings_at, 0);
        for (size_t i = 0; i < entries.size(); i++) {
            HwidDevice d = {entries[i].descriptor, entries[i].chid, 0, 0};
            if (!entries[i].compatible.empty()) {
                // Offsets count from the start of the table, and the size before the insert is
                // where the string will start. With two entries and a terminator of 28 bytes each,
                // the first string lands at 84.
                d.compatible_offset = (uint32_t)b.size();
                b.insert(b.end(), entries[i].compatible.begin(), entries[i].compatible.end());
                b.push_back(0);
            }
            if (entries[i].offset >= 0) d.compatible_offset = (uint32_t)entries[i].offset;
            // Copied after the string is appended, with b.data() fetched anew, since the insert
            // may have moved the buffer.
            memcpy(b.data() + i * sizeof(HwidDevice), &d, sizeof(d));
        }
        return b;
    }
};

constexpr uint32_t DT = HWID_DEVICE_DESCRIPTOR_DEVICETREE;

}  // namespace

class ChidTest : public StubTest {
  protected:
    // The CHIDs as chid_match computes them for the installed SMBIOS table.
    std::vector<EFI_GUID> chids_for(const std::vector<std::string> &system, const std::vector<std::string> &baseboard) {
        fw.install_smbios3(smbios_structures(system, baseboard));
        const char *narrow[CHID_SMBIOS_FIELDS] = {};
        // Positions beyond the vector give a null pointer, so an absent baseboard leaves both its
        // fields null. The other pointers borrow from the caller's vectors, which outlive the
        // conversion below.
        auto pick = [](const std::vector<std::string> &v, size_t i) { return i < v.size() ? v[i].c_str() : nullptr; };
        narrow[CHID_SMBIOS_MANUFACTURER] = pick(system, 0);
        narrow[CHID_SMBIOS_PRODUCT_NAME] = pick(system, 1);
        narrow[CHID_SMBIOS_SKU_NUMBER] = pick(system, 2);
        narrow[CHID_SMBIOS_FAMILY] = pick(system, 3);
        narrow[CHID_SMBIOS_BASEBOARD_MANUFACTURER] = pick(baseboard, 0);
        narrow[CHID_SMBIOS_BASEBOARD_PRODUCT] = pick(baseboard, 1);
        CHAR16 *fields[CHID_SMBIOS_FIELDS];
        // Null and empty input also give an allocated string, so chid_compute gets a valid pointer
        // for each field and the loop below can free them all alike.
        for (size_t i = 0; i < CHID_SMBIOS_FIELDS; i++) fields[i] = chid_smbios_string_to16(narrow[i]);
        std::vector<EFI_GUID> chids(CHID_TYPES);
        chid_compute(fields, chids.data());
        for (CHAR16 *f : fields) BS->FreePool(f);
        return chids;
    }
};

TEST_F(ChidTest, Trimming) {
    struct Case {
        const char *in;
        std::u16string out;
    };
    // Leading spaces go first, then leading zeros, once each: " 0 1" loses its space and zero but
    // keeps the space that follows the zero. Trailing spaces go as well, while trailing zeros
    // stay, as "10" shows. The last case checks that UTF-8 input is decoded and not widened byte
    // by byte.
    const Case cases[] = {
        {nullptr, u""},
        {"", u""},
        {"ACME", u"ACME"},
        {"  000ACME  ", u"ACME"},
        {"000", u""},
        {"   ", u""},
        {" 0 1", u" 1"},
        {"0xyz", u"xyz"},
        {"10", u"10"},
        {"A B ", u"A B"},
        {"\xc3\xa9t\xc3\xa9", u"\u00e9t\u00e9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in ? c.in : "NULL");
        CHAR16 *s = chid_smbios_string_to16(c.in);
        ASSERT_NE(s, nullptr);  // never NULL, also for what trims to nothing
        EXPECT_EQ(take_string(s), c.out);
    }
}

TEST_F(ChidTest, ExampleMachine) {
    std::vector<EFI_GUID> chids = chids_for({"ACME", "", "", "Rocket"}, {});
    // Checked against fixed bytes as well as against expected_chid, so an error shared by the
    // helper and the code under test would still show.
    EXPECT_TRUE(same(chids[11], ACME_ROCKET_TYPE11));
    EXPECT_TRUE(same(chids[11], expected_chid(u"ACME&Rocket")));
    // Every type joins its fields in index order; empty fields add nothing.
    EXPECT_TRUE(same(chids[3], expected_chid(u"ACME&Rocket&&&&")));
    EXPECT_TRUE(same(chids[5], expected_chid(u"ACME&Rocket&")));
    EXPECT_TRUE(same(chids[13], expected_chid(u"ACME&&")));
    // These types have no CHID and stay all zero. A table entry with a zero CHID must not match
    // them, which SelectionRules checks.
    for (int zero : {0, 1, 2, 12, 14}) EXPECT_TRUE(same(chids[zero], EFI_GUID{})) << zero;
}

TEST_F(ChidTest, FieldsAreTrimmedBeforeHashing) {
    std::vector<EFI_GUID> chids = chids_for({"  000ACME  ", "P1", "S1", "Rocket"}, {"BB", "BP"});
    EXPECT_TRUE(same(chids[11], ACME_ROCKET_TYPE11));
    EXPECT_TRUE(same(chids[3], expected_chid(u"ACME&Rocket&P1&S1&BB&BP")));
    // Type 6 leaves out family and product, and their separators go with them: a separator stands
    // only between fields the type uses.
    EXPECT_TRUE(same(chids[6], expected_chid(u"ACME&S1&BB&BP")));
}

TEST_F(ChidTest, MissingSystemStructureHashesEmptyFields) {
    fw.install_smbios3(smbios_structures({}, {}));
    // Only type 3 can match: the namespace and five separators.
    Hwids h{{{DT, expected_chid(u"&&&&&"), "x"}}};
    Bytes table = h.build();
    const HwidDevice *device = nullptr;
    ASSERT_EQ(chid_match(table.data(), table.size(), &device), EFI_SUCCESS);
    // The result points into the caller's table and is no copy, so the table has to outlive it.
    EXPECT_EQ((const uint8_t *)device, table.data());
}

TEST_F(ChidTest, SmbiosIsReadOncePerRun) {
    fw.install_smbios3(smbios_structures({"ACME", "", "", "Rocket"}, {}));
    Hwids h{{{DT, ACME_ROCKET_TYPE11, "acme,rocket"}}};
    Bytes table = h.build();
    const HwidDevice *device = nullptr;
    ASSERT_EQ(chid_match(table.data(), table.size(), &device), EFI_SUCCESS);

    // Another machine's table now: the fields of the first reading still count.
    fw.install_smbios3(smbios_structures({"Other", "", "", "Corp"}, {}));
    device = nullptr;
    EXPECT_EQ(chid_match(table.data(), table.size(), &device), EFI_SUCCESS);
    // Only now is the newly installed table read. Its fields give the text "Other&Corp" for type
    // 11, so the entry no longer matches.
    chid_forget_smbios();
    EXPECT_EQ(chid_match(table.data(), table.size(), &device), EFI_NOT_FOUND);
}

TEST_F(ChidTest, SelectionRules) {
    std::vector<EFI_GUID> chids = chids_for({"ACME", "P1", "S1", "Rocket"}, {"BB", "BP"});
    const EFI_GUID other = expected_chid(u"elsewhere");
    struct Case {
        const char *what;
        Hwids table;
        EFI_STATUS expected;
        int chosen;      // entry index
        size_t cut = 0;  // bytes taken off the end
    };
    const Case cases[] = {
        {"no entries", Hwids{{}}, EFI_NOT_FOUND, -1},
        {"one entry, no match", Hwids{{{DT, other, "a"}}}, EFI_NOT_FOUND, -1},
        {"type order beats table order", Hwids{{{DT, chids[6], "six"}, {DT, chids[3], "three"}}}, EFI_SUCCESS, 1},
        {"least specific type", Hwids{{{DT, other, "a"}, {DT, chids[11], "eleven"}}}, EFI_SUCCESS, 1},
        {"duplicates: the first in the table", Hwids{{{DT, chids[9], "first"}, {DT, chids[9], "second"}}}, EFI_SUCCESS,
         0},
        {"type 13 is never matched", Hwids{{{DT, chids[13], "thirteen"}}}, EFI_NOT_FOUND, -1},
        {"zero CHIDs are never matched", Hwids{{{DT, EFI_GUID{}, "zero"}}}, EFI_NOT_FOUND, -1},
        {"bad second descriptor fails the table even after a match", Hwids{{{DT, chids[3], "three"}, {5, other, "x"}}},
         EFI_UNSUPPORTED, -1},
        {"descriptor 0 ends the table", Hwids{{{DT, other, "a"}, {0, chids[3], "hidden"}}}, EFI_NOT_FOUND, -1},
        {"entries after the terminator are not read, bad or not",
         Hwids{{{DT, chids[4], "four"}, {0, other, ""}, {7, other, ""}}}, EFI_SUCCESS, 0},
        {"an entry that exactly fills the table is not considered", Hwids{{{DT, chids[3], ""}}, false}, EFI_NOT_FOUND,
         -1},
        {"compatible offset 0 is chosen (it selects no blob)", Hwids{{{DT, chids[3], ""}}}, EFI_SUCCESS, 0},
        // A malformed matching entry ends the choice: a less specific entry
        // that would match does not stand in for it.
        {"compatible offset beyond the table: no choice",
         Hwids{{{DT, chids[3], "", 0x7FFFFFF0}, {DT, chids[5], "five"}}}, EFI_INVALID_PARAMETER, -1},
        {"compatible offset at the table's end: no choice", Hwids{{{DT, chids[3], "", 89}, {DT, chids[5], "five"}}},
         EFI_INVALID_PARAMETER, -1},
        {"compatible without a NUL in the table: no choice", Hwids{{{DT, chids[5], "five"}, {DT, chids[3], "three"}}},
         EFI_INVALID_PARAMETER, -1, 1},
        {"a malformed entry that does not match is not looked at",
         Hwids{{{DT, other, "", 0x7FFFFFF0}, {DT, chids[5], "five"}}}, EFI_SUCCESS, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes table = c.table.build();
        table.resize(table.size() - c.cut);
        const HwidDevice *device = nullptr;
        EXPECT_EQ(chid_match(table.data(), table.size(), &device), c.expected);
        if (c.chosen >= 0)
            EXPECT_EQ((const uint8_t *)device, table.data() + c.chosen * sizeof(HwidDevice));
        else
            EXPECT_EQ(device, nullptr);
    }
}

// ---- the .dtbauto choice during section lookup

class DtbautoChoiceTest : public ChidTest {
  protected:
    void SetUp() override {
        // The base set-up runs first, then the example machine is installed, whose type 11 CHID is
        // the one hwids_naming puts into its table.
        ChidTest::SetUp();
        fw.install_smbios3(smbios_structures({"ACME", "", "", "Rocket"}, {}));
    }
    static std::string blob(const std::string &compatible) {
        Bytes b = FdtBuilder::with_compatible(compatible).build();
        // Built from iterators because a devicetree blob contains NUL bytes, at which a C string
        // would end.
        return std::string(b.begin(), b.end());
    }
    // One matching entry that names the given compatible. A nonzero second descriptor appends an
    // entry with a zero CHID, which cannot match itself; with 5 it makes the whole table
    // unsupported although the first entry is good.
    static std::string hwids_naming(const std::string &compatible, uint32_t second_descriptor = 0) {
        Hwids h{{{DT, ACME_ROCKET_TYPE11, compatible}}};
        if (second_descriptor) h.entries.push_back({second_descriptor, EFI_GUID{}, ""});
        Bytes b = h.build();
        return std::string(b.begin(), b.end());
    }
    // Runs the section lookup and returns the contents of the recorded .dtbauto section. The
    // lookup has to succeed even when no blob is chosen: that leaves the section absent and is no
    // error.
    std::string chosen(const MemoryImage &image) {
        SectionVector v;
        EXPECT_EQ(pe_memory_locate_sections(image.base(), unified_sections, v.spans), EFI_SUCCESS);
        return v.present(UNIFIED_SECTION_DTBAUTO) ? image.contents(v[UNIFIED_SECTION_DTBAUTO]) : "<none>";
    }
};

TEST_F(DtbautoChoiceTest, TheBlobTheEntryNamesIsRecorded) {
    // The wanted blob is second and .hwids comes last, so neither the first .dtbauto nor the
    // position of .hwids may decide the choice.
    MemoryImage image({{".dtbauto", blob("B")}, {".dtbauto", blob("A")}, {".hwids", hwids_naming("A")}});
    EXPECT_EQ(chosen(image), blob("A"));
    // A valid blob with another compatible is passed over without a message.
    EXPECT_EQ(console(), "");
}

TEST_F(DtbautoChoiceTest, NoFallbackWhenNoBlobHasTheChosenCompatible) {
    MemoryImage image({{".dtbauto", blob("B")}, {".dtbauto", blob("C")}, {".hwids", hwids_naming("A")}});
    EXPECT_EQ(chosen(image), "<none>");
}

TEST_F(DtbautoChoiceTest, BadBlobIsReportedAndPassedOver) {
    // The .cmdline section takes index 0, so the bad blob is section 1 in the message: the index
    // counts all sections from zero, not just .dtbauto ones.
    MemoryImage image({{".cmdline", "quiet"},
                       {".dtbauto", "not a devicetree, but long enough for its header"},
                       {".dtbauto", blob("A")},
                       {".hwids", hwids_naming("A")}});
    EXPECT_EQ(chosen(image), blob("A"));
    EXPECT_NE(console().find("@pe_use_this_dtb: Found bad DT blob in PE section 1\r\n"), std::string::npos)
        << console();
    EXPECT_EQ(fw.con_out.attribute_calls.front(), 0x0Cu);
}

TEST_F(DtbautoChoiceTest, UnsupportedTableSelectsNothingAndSaysSo) {
    // The first entry matches and a blob for it exists, yet the descriptor 5 behind it voids the
    // whole table.
    MemoryImage image({{".dtbauto", blob("A")}, {".hwids", hwids_naming("A", 5)}});
    EXPECT_EQ(chosen(image), "<none>");
    EXPECT_NE(console().find("@pe_locate_sections: HWID matching failed, no DT blob will be selected: Unsupported\r\n"),
              std::string::npos)
        << console();
}

// The type 5 entry matches this machine but its string lies outside the
// table; the less specific type 11 entry names a blob that is there. The
// choice ends at the malformed entry: no blob is recorded.
TEST_F(DtbautoChoiceTest, MalformedMatchingEntrySelectsNothingAndSaysSo) {
    std::vector<EFI_GUID> chids = chids_for({"ACME", "", "", "Rocket"}, {});
    Bytes hwids = Hwids{{{DT, chids[5], "", 0x7FFFFFF0}, {DT, ACME_ROCKET_TYPE11, "A"}}}.build();
    MemoryImage image({{".dtbauto", blob("A")}, {".hwids", std::string(hwids.begin(), hwids.end())}});
    EXPECT_EQ(chosen(image), "<none>");
    EXPECT_NE(console().find("@pe_locate_sections: HWID matching failed, no DT blob will be selected: Invalid "
                             "parameter\r\n"),
              std::string::npos)
        << console();
}

TEST_F(DtbautoChoiceTest, FirmwareDevicetreeDecidesAndHwidsIsNotRead) {
    Bytes firmware = FdtBuilder::with_compatible("A").build();
    // The configuration table keeps only the pointer, so the vector must live until the lookups
    // are done.
    ASSERT_EQ(BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, firmware.data()), EFI_SUCCESS);
    // .hwids names B and is invalid besides: neither matters.
    MemoryImage image({{".dtbauto", blob("B")}, {".dtbauto", blob("A")}, {".hwids", hwids_naming("B", 5)}});
    EXPECT_EQ(chosen(image), blob("A"));
    // Reading .hwids would have printed the matching failure for descriptor 5, so the silence
    // shows that it was left alone.
    EXPECT_EQ(console(), "");

    // A firmware devicetree without a root compatible selects nothing.
    Bytes bare = FdtBuilder().begin_node().end_node().token(FdtBuilder::END).build();
    // Installing under the same GUID replaces the earlier pointer, so the lookup below sees only
    // this devicetree.
    ASSERT_EQ(BS->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, bare.data()), EFI_SUCCESS);
    // There is no fallback to .hwids here: it names B, a blob for B is present, and still nothing
    // is chosen.
    EXPECT_EQ(chosen(image), "<none>");
    EXPECT_EQ(console(), "");
}

// The unified image builder's output, read back through the stub's own
// section lookup: one test per layout rule, the profile layout, add-ons,
// determinism, refusals and signing.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "boot/identity.h"
#include "pe-images.h"
#include "stub-test.h"

namespace {

// Returns the raw bytes. A file that cannot be opened gives an empty string and no error, which is
// why SetUp checks the size of the stub.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The stream is flushed and closed on return, so a builder started afterwards sees all the data.
void write_file(const std::string &path, const std::string &data) {
    std::ofstream f(path, std::ios::binary);
    f << data;
}

bool file_exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Makes one shell word of any text. Within single quotes only the single quote itself is special,
// so it is written as close, escaped quote, reopen: it's becomes 'it'\''s'. An empty string
// becomes '' and still arrives as an argument, which the empty --cmdline case needs.
std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Rounds up to a multiple of `a`, which must not be 0: 0x2001 with 0x1000 gives 0x3000, and 0x2000
// stays as it is. v + a - 1 has to fit in 32 bits.
uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// A built image: its file bytes and the same image laid out as the firmware
// loads it (headers, then each section's raw data at its VirtualAddress).
struct BuiltImage {
    // The accessors below return pointers into these two buffers, so the object has to outlive
    // them.
    std::string file;
    std::vector<uint8_t> memory;

    // Follows the ExeHeader offset without a range check of its own; load() has already put the
    // file through pe_section_table_from_buffer.
    const PeFileHeader *file_pe() const {
        return (const PeFileHeader *)(file.data() + ((const DosFileHeader *)file.data())->ExeHeader);
    }
    const PeSectionHeader *file_table() const {
        return (const PeSectionHeader *)((const char *)file_pe() + PE_SECTION_TABLE_OFFSET(file_pe()));
    }
    // The name field has 8 bytes and no NUL when they are all used, as with .cmdline and .profile,
    // so the length is limited to 8.
    std::string name(size_t i) const {
        const char *n = (const char *)file_table()[i].Name;
        return std::string(n, strnlen(n, 8));
    }
    const void *base() const { return memory.data(); }
    // Takes exactly the size the lookup reported, so a stray NUL or padding counted as payload
    // would make a comparison fail.
    std::string contents(const SectionSpan &s) const {
        return std::string((const char *)memory.data() + s.memory_offset, s.memory_size);
    }
};

class BuilderTest : public StubTest {
  protected:
    void SetUp() override {
        StubTest::SetUp();
        char tmpl[] = "/tmp/mkunified-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        stub = read_file(STUB_EFI);
        ASSERT_GT(stub.size(), 0u);
    }
    void TearDown() override {
        std::system(("rm -rf " + quote(dir)).c_str());
        StubTest::TearDown();
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }
    // Returns the path, so that a payload can be written in the middle of an argument list. Using
    // a name twice in one test overwrites the first file.
    std::string file(const std::string &name, const std::string &data) {
        write_file(path(name), data);
        return path(name);
    }

    // Runs the builder; its stderr is kept in `messages`.
    int builder(const std::vector<std::string> &args) {
        // Arguments are quoted one by one, so a command line with blanks arrives as one argument.
        std::string cmd = quote(PYTHON) + " " + quote(MKUNIFIED);
        for (const std::string &a : args) cmd += " " + quote(a);
        // std::system returns only a status, so the messages take the way through a file, which
        // the next run overwrites.
        cmd += " 2>" + quote(path("stderr"));
        int status = std::system(cmd.c_str());
        messages = read_file(path("stderr"));
        // A child that did not exit normally gives -1, which matches none of the statuses the
        // tests expect (0, 1 and 2).
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The order of `args` is kept, and it matters: what follows a --profile belongs to that
    // profile. A failed run is recorded with its messages, but the function still goes on to load
    // the output.
    BuiltImage build(const std::vector<std::string> &args, const char *stub_path = STUB_EFI) {
        std::vector<std::string> all = {"--stub", stub_path, "--output", path("out.efi")};
        all.insert(all.end(), args.begin(), args.end());
        EXPECT_EQ(builder(all), 0) << messages;
        return load(path("out.efi"));
    }

    // Reads a file through the buffer path and lays it out in memory.
    BuiltImage load(const std::string &p) {
        BuiltImage image;
        image.file = read_file(p);
        const PeFileHeader *pe = nullptr;
        const PeSectionHeader *table = nullptr;
        size_t n = 0;
        EXPECT_EQ(pe_section_table_from_buffer(image.file.data(), image.file.size(), false, &pe, &table, &n),
                  EFI_SUCCESS);
        // Without headers there is nothing to lay out. The check above has already failed the
        // test, and the caller gets an image with empty memory.
        if (!pe) return image;
        // Zero filled, as a loaded image is: gaps between sections, and the part of a section
        // beyond its raw data, read as 0.
        image.memory.assign(pe->SizeOfImage, 0);
        memcpy(image.memory.data(), image.file.data(), pe->SizeOfHeaders);
        for (size_t i = 0; i < n; i++) {
            // Raw data is rounded up to the file alignment while VirtualSize is the real length,
            // so the smaller of the two is copied. A payload of 5 bytes in 512 bytes of raw data
            // copies 5; a section larger in memory than in the file keeps zeros at its end.
            uint32_t size = std::min(table[i].SizeOfRawData, table[i].VirtualSize);
            // Added in 64 bits, so that an offset near the top of the 32-bit range cannot wrap
            // round and pass.
            EXPECT_LE((uint64_t)table[i].PointerToRawData + size, image.file.size());
            EXPECT_LE((uint64_t)table[i].VirtualAddress + table[i].VirtualSize, pe->SizeOfImage);
            memcpy(image.memory.data() + table[i].VirtualAddress, image.file.data() + table[i].PointerToRawData, size);
        }
        return image;
    }

    const PeFileHeader *stub_pe() const {
        return (const PeFileHeader *)(stub.data() + ((const DosFileHeader *)stub.data())->ExeHeader);
    }

    std::string dir;
    std::string stub;
    // What the latest run wrote to stderr.
    std::string messages;
};

// Payload files of every kind.
struct Payloads {
    // 70003 bytes, which is no multiple of a usual alignment; the initrd is one byte longer than
    // 4096. A size that was rounded anywhere on the way would therefore differ from the payload's.
    std::string kernel = "MZ" + std::string(70001, 'k');
    std::string osrel = "ID=test\nNAME=Test\n";
    std::string initrd = std::string(4097, 'i');
    std::string ucode = "ucode";
    std::string splash = "BM-splash";
    std::string dtb = "dtb-blob";
    std::string dtbauto = "dtbauto-blob";
    // Made with a count, because the payload consists of NULs and its length cannot be found by
    // looking for one.
    std::string hwids = std::string(56, '\0');
    std::string pcrsig = "{\"sig\":1}";
    std::string pcrpkey = "-----BEGIN PUBLIC KEY-----\n";
};

// VirtualSize is the only place where the exact length survives, since the raw size is padded. If
// it were rounded, the stub would take padding for payload.
TEST_F(BuilderTest, VirtualSizeIsThePayloadLength) {
    Payloads p;
    BuiltImage image = build({"--orvix",   file("kernel", p.kernel), "--osrel",   file("osrel", p.osrel),
                              "--cmdline", "console=ttyS0 quiet",    "--initrd",  file("initrd", p.initrd),
                              "--ucode",   file("ucode", p.ucode),   "--splash",  file("splash", p.splash),
                              "--dtb",     file("dtb", p.dtb),       "--dtbauto", file("dtbauto", p.dtbauto),
                              "--hwids",   file("hwids", p.hwids),   "--uname",   "6.1.0-13",
                              "--pcrsig",  file("pcrsig", p.pcrsig), "--pcrpkey", file("pcrpkey", p.pcrpkey)});
    SectionVector v;
    // Searches the layout in memory, as the stub does with its own image when it runs.
    ASSERT_EQ(pe_memory_locate_sections(image.base(), unified_sections, v.spans), EFI_SUCCESS);

    EXPECT_EQ(v[UNIFIED_SECTION_ORVIX].memory_size, read_file(path("kernel")).size());
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_ORVIX]), p.kernel);
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_OSREL]), p.osrel);
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_CMDLINE]), "console=ttyS0 quiet");
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_INITRD]), p.initrd);
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_UCODE]), p.ucode);
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_SPLASH]), p.splash);
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_DTB]), p.dtb);
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_UNAME]), "6.1.0-13");  // no NUL stored
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_PCRSIG]), p.pcrsig);
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_PCRPKEY]), p.pcrpkey);
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_HWIDS]), p.hwids);
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the given header line.
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_SBAT]).rfind("sbat,1,SBAT Version,sbat,1,", 0), 0u);
    // Its four lines and nothing after them: no NUL is stored or measured.
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_SBAT]), std::string(STUB_SBAT_TEXT));
    // Until hardware IDs match, no .dtbauto is chosen (and that is said).
    EXPECT_FALSE(v.present(UNIFIED_SECTION_DTBAUTO));
    EXPECT_NE(console().find("HWID matching failed"), std::string::npos);

    // The file fields agree: raw data holds the payload, zero padded.
    const PeSectionHeader *t = image.file_table();
    // New sections are appended to the stub's, so the first one has the index of the stub's
    // section count.
    for (size_t i = stub_pe()->NumberOfSections; i < image.file_pe()->NumberOfSections; i++) {
        std::string raw = image.file.substr(t[i].PointerToRawData, t[i].SizeOfRawData);
        // Looks for a byte other than 0 from the end of the payload on. Finding none means that
        // the padding is clear, or that there is no padding.
        EXPECT_EQ(raw.find_first_not_of('\0', t[i].VirtualSize), std::string::npos) << image.name(i);
        EXPECT_EQ(std::string(image.memory.begin() + t[i].VirtualAddress,
                              image.memory.begin() + t[i].VirtualAddress + t[i].VirtualSize),
                  raw.substr(0, t[i].VirtualSize))
            << image.name(i);
    }
}

// Payloads of one byte sit between larger ones with odd sizes, so both kinds of rounding have
// something to do.
TEST_F(BuilderTest, AddressesAscendAlignedAndDisjoint) {
    BuiltImage image = build({"--orvix", file("kernel", std::string(5000, 'k')), "--cmdline", "a", "--initrd",
                              file("initrd", std::string(0x2001, 'i')), "--uname", "u"});
    const PeFileHeader *pe = image.file_pe();
    const PeSectionHeader *t = image.file_table();
    uint32_t sa = pe->SectionAlignment, fa = pe->FileAlignment;
    ASSERT_EQ(pe->NumberOfSections, stub_pe()->NumberOfSections + 4);
    for (size_t i = stub_pe()->NumberOfSections; i < pe->NumberOfSections; i++) {
        SCOPED_TRACE(image.name(i));
        EXPECT_EQ(t[i].VirtualAddress % sa, 0u);
        // For the first new section, i - 1 is the last section of the stub, so the seam between
        // old and new is checked too. With an alignment of 0x1000, a section of 5000 bytes at
        // 0x5000 ends at 0x6388 and the next one may start at 0x7000.
        EXPECT_GE(t[i].VirtualAddress, align_up(t[i - 1].VirtualAddress + t[i - 1].VirtualSize, sa));
        EXPECT_EQ(t[i].PointerToRawData % fa, 0u);
        EXPECT_EQ(t[i].SizeOfRawData % fa, 0u);
        // The whole payload has to be in the file; a smaller raw size would leave its end as zeros
        // in memory.
        EXPECT_GE(t[i].SizeOfRawData, t[i].VirtualSize);
        EXPECT_GE(t[i].PointerToRawData, t[i - 1].PointerToRawData + t[i - 1].SizeOfRawData);
        EXPECT_EQ(t[i].Characteristics, 0x40000040u);  // initialised data, readable
    }
}

TEST_F(BuilderTest, HeaderFieldsFollowTheNewSections) {
    BuiltImage image = build({"--orvix", file("kernel", std::string(777, 'k')), "--cmdline", "quiet"});
    const PeFileHeader *pe = image.file_pe();
    const PeSectionHeader *t = image.file_table();
    size_t n = pe->NumberOfSections;
    EXPECT_EQ(n, stub_pe()->NumberOfSections + 2u);
    // The image ends where its last section ends, rounded up. If the field were left at the stub's
    // value, the new sections would lie outside the image.
    EXPECT_EQ(pe->SizeOfImage, align_up(t[n - 1].VirtualAddress + t[n - 1].VirtualSize, pe->SectionAlignment));
    // Nothing follows the last section's raw data.
    EXPECT_EQ(image.file.size(), t[n - 1].PointerToRawData + t[n - 1].SizeOfRawData);

    // A section header takes 40 bytes. The end of the table has to lie within SizeOfHeaders, as
    // that is the part of the file that load() copies for the headers.
    uint32_t table_end = ((const DosFileHeader *)image.file.data())->ExeHeader + PE_SECTION_TABLE_OFFSET(pe) + n * 40;
    EXPECT_GE(pe->SizeOfHeaders, table_end);
    EXPECT_EQ(pe->SizeOfHeaders % pe->FileAlignment, 0u);
    // The field grows by the raw sizes, padding included, and not by the payload lengths. The last
    // two entries are the two sections added here.
    uint32_t added = t[n - 1].SizeOfRawData + t[n - 2].SizeOfRawData;
    EXPECT_EQ(pe->SizeOfInitializedData, stub_pe()->SizeOfInitializedData + added);

    // The stub's own headers and sections are unchanged.
    for (size_t i = 0; i < stub_pe()->NumberOfSections; i++) {
        const PeSectionHeader *old = (const PeSectionHeader *)((const char *)stub_pe() +
                                                               PE_SECTION_TABLE_OFFSET(stub_pe())) +
                                     i;
        // Compares the whole header, file offset included: two more entries fit into the stub's
        // header area, so its raw data did not have to move. The next test covers the case where
        // it does.
        EXPECT_EQ(memcmp(old, &t[i], sizeof(*old)), 0) << image.name(i);
    }
}

TEST_F(BuilderTest, HeaderAreaGrowsAndRawDataMoves) {
    // More sections than the stub's header area has room for.
    std::vector<std::string> args = {"--orvix", file("kernel", "MZkernel")};
    // With the kernel these are 41 new sections, 1640 bytes of table. .dtbauto serves because it
    // may be repeated, while a second .cmdline in the same group is refused.
    for (int i = 0; i < 40; i++) args.insert(args.end(), {"--dtbauto", file("dt" + std::to_string(i), "dt")});
    BuiltImage image = build(args);

    const PeFileHeader *pe = image.file_pe();
    const PeSectionHeader *t = image.file_table();
    ASSERT_EQ(pe->NumberOfSections, stub_pe()->NumberOfSections + 41);
    EXPECT_GT(pe->SizeOfHeaders, stub_pe()->SizeOfHeaders);
    EXPECT_GE(pe->SizeOfHeaders, ((const DosFileHeader *)image.file.data())->ExeHeader + PE_SECTION_TABLE_OFFSET(pe) +
                                     pe->NumberOfSections * 40u);
    // The headers are loaded at the image base, so they may grow only up to the address of the
    // first section.
    EXPECT_LE(pe->SizeOfHeaders, t[0].VirtualAddress);
    // The last payload is dt, 2 bytes.
    EXPECT_EQ(pe->SizeOfImage, align_up(t[pe->NumberOfSections - 1].VirtualAddress + 2, pe->SectionAlignment));

    // The stub's sections moved in the file with their bytes intact, and kept
    // their place in memory.
    const PeSectionHeader *old = (const PeSectionHeader *)((const char *)stub_pe() +
                                                           PE_SECTION_TABLE_OFFSET(stub_pe()));
    // One distance for all sections: they move together, by whole units of file alignment, so
    // their order and alignment in the file are kept.
    uint32_t shift = t[0].PointerToRawData - old[0].PointerToRawData;
    EXPECT_EQ(shift % pe->FileAlignment, 0u);
    EXPECT_GT(shift, 0u);
    for (size_t i = 0; i < stub_pe()->NumberOfSections; i++) {
        EXPECT_EQ(t[i].VirtualAddress, old[i].VirtualAddress);
        EXPECT_EQ(t[i].PointerToRawData, old[i].PointerToRawData + shift);
        // Compares the bytes at the new offset with those at the old one.
        EXPECT_EQ(image.file.substr(t[i].PointerToRawData, t[i].SizeOfRawData),
                  stub.substr(old[i].PointerToRawData, old[i].SizeOfRawData))
            << image.name(i);
    }

    SectionVector v;
    ASSERT_EQ(pe_memory_locate_sections(image.base(), unified_sections, v.spans), EFI_SUCCESS);
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_ORVIX]), "MZkernel");
    EXPECT_TRUE(v.present(UNIFIED_SECTION_SBAT));
}

// Sections before the first --profile form the base, and a .profile section starts a group that
// runs up to the next one. So profile 0 holds cmdline-2 and profile 1 holds uname.
TEST_F(BuilderTest, ProfileLayoutOfTheSixHeaderExample) {
    BuiltImage image = build({"--cmdline", "cmdline-1", "--osrel", file("osrel", "osrel"), "--profile",
                              file("p0", "ID=zero"), "--cmdline", "cmdline-2", "--profile", file("p1", "ID=one"),
                              "--uname", "uname"});
    const PeSectionHeader *table;
    size_t n;
    uint64_t size;
    ASSERT_EQ(pe_section_table_from_base(image.base(), &table, &n, &size), EFI_SUCCESS);
    size_t first = stub_pe()->NumberOfSections;
    const char *order[] = {".cmdline", ".osrel", ".profile", ".cmdline", ".profile", ".uname"};
    ASSERT_EQ(n, first + 6);
    // Sections are written in the order of the arguments and are not grouped by name. The lookup
    // depends on this, as position alone says which profile a section belongs to.
    for (size_t i = 0; i < 6; i++) EXPECT_EQ(image.name(first + i), order[i]);

    uint64_t base = (uint64_t)(uintptr_t)image.base();
    SectionVector v0;
    // Two lookups fill the same spans. The first finds the base with cmdline-1 and osrel; the
    // second puts the sections of profile 0 over it. cmdline-2 replaces the base's command line,
    // and osrel stays because the profile has none.
    ASSERT_EQ(pe_locate_profile_sections(table, n, PROFILE_BASE, base, size, v0.spans), EFI_SUCCESS);
    ASSERT_EQ(pe_locate_profile_sections(table, n, 0, base, size, v0.spans), EFI_SUCCESS);
    EXPECT_EQ(image.contents(v0[UNIFIED_SECTION_CMDLINE]), "cmdline-2");
    EXPECT_EQ(image.contents(v0[UNIFIED_SECTION_OSREL]), "osrel");
    EXPECT_EQ(image.contents(v0[UNIFIED_SECTION_PROFILE]), "ID=zero");
    // The only .uname stands after the second .profile, so it must not leak into profile 0.
    EXPECT_FALSE(v0.present(UNIFIED_SECTION_UNAME));

    SectionVector v1;
    ASSERT_EQ(pe_locate_profile_sections(table, n, PROFILE_BASE, base, size, v1.spans), EFI_SUCCESS);
    ASSERT_EQ(pe_locate_profile_sections(table, n, 1, base, size, v1.spans), EFI_SUCCESS);
    // Profile 1 has no command line of its own, so the one from the base remains.
    EXPECT_EQ(image.contents(v1[UNIFIED_SECTION_CMDLINE]), "cmdline-1");
    EXPECT_EQ(image.contents(v1[UNIFIED_SECTION_PROFILE]), "ID=one");
    EXPECT_EQ(image.contents(v1[UNIFIED_SECTION_UNAME]), "uname");

    SectionVector v2;
    // Profiles are counted from 0, so with two of them number 2 is the first that does not exist.
    EXPECT_EQ(pe_locate_profile_sections(table, n, 2, base, size, v2.spans), EFI_NOT_FOUND);
}

// Uses the add-on stub and --addon. All the payload kinds given here have to be found by the same
// lookup that serves full images.
TEST_F(BuilderTest, AddonImage) {
    BuiltImage image = build({"--addon", "--cmdline", "debug", "--initrd", file("initrd", "addon-initrd"), "--ucode",
                              file("ucode", "mc"), "--dtb", file("dtb", "blob"), "--uname", "6.1.0"},
                             ADDON_EFI);
    SectionVector v;
    ASSERT_EQ(pe_memory_locate_sections(image.base(), unified_sections, v.spans), EFI_SUCCESS);
    EXPECT_FALSE(v.present(UNIFIED_SECTION_ORVIX));
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_CMDLINE]), "debug");
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_INITRD]), "addon-initrd");
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_UCODE]), "mc");
    EXPECT_EQ(image.contents(v[UNIFIED_SECTION_DTB]), "blob");
    EXPECT_EQ(v[UNIFIED_SECTION_UNAME].memory_size, 5u);  // the release, no NUL
    EXPECT_TRUE(v.present(UNIFIED_SECTION_SBAT));

    // The add-on stub itself carries nothing but code and its .sbat.
    BuiltImage bare = load(ADDON_EFI);
    SectionVector w;
    ASSERT_EQ(pe_memory_locate_sections(bare.base(), unified_sections, w.spans), EFI_SUCCESS);
    // Both sides are truth values: a section has a size above 0 exactly when it is .sbat. This
    // catches an unexpected section as well as a missing .sbat.
    for (size_t i = 0; i < UNIFIED_SECTION_COUNT; i++)
        EXPECT_EQ(w.spans[i].memory_size > 0, i == UNIFIED_SECTION_SBAT) << unified_sections[i];
}

TEST_F(BuilderTest, SameInputsSameBytes) {
    std::vector<std::string> args = {"--orvix",   file("kernel", "MZ-kernel"), "--cmdline", "quiet",
                                     "--profile", file("p0", "ID=a"),          "--initrd",  file("initrd", "xyz")};
    // Both runs write to the same out.efi, so the first result has to be in memory before the
    // second run replaces it. Anything in the output that changes from run to run would show here.
    std::string first = build(args).file;
    std::string second = build(args).file;
    EXPECT_EQ(first, second);
}

// A refusal has three parts: exit status 1, a message that names the cause, and no output file.
TEST_F(BuilderTest, RefusesWhatItCannotLayOut) {
    std::string kernel = file("kernel", "MZkernel");
    std::string empty = file("empty", "");
    std::string built = path("built.efi");
    // A good image, used below as a stub. It must be refused because it already carries a .orvix
    // section.
    ASSERT_EQ(builder({"--stub", STUB_EFI, "--output", built, "--orvix", kernel}), 0) << messages;
    // Cut off after 256 bytes. The next file has five bytes too many at its end.
    std::string truncated = file("truncated.efi", stub.substr(0, 0x100));
    std::string trailing = file("trailing.efi", stub + "extra");

    std::vector<std::string> many = {"--stub", STUB_EFI, "--output", path("out.efi")};
    // 100 more headers take 4000 bytes. The header area can grow, but not past the first section's
    // address, and this is meant to exceed that.
    for (int i = 0; i < 100; i++) many.insert(many.end(), {"--dtbauto", kernel});

    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {many, "the section table would reach the stub's first section"},
        {{"--stub", STUB_EFI, "--output", path("out.efi"), "--cmdline", "a", "--cmdline", "b"},
         "section .cmdline given twice in the base"},
        {{"--stub", STUB_EFI, "--output", path("out.efi"), "--profile", kernel, "--uname", "a", "--uname", "b"},
         "section .uname given twice in profile 0"},
        {{"--stub", STUB_EFI, "--output", path("out.efi"), "--initrd", empty},
         "section .initrd (--initrd) would be empty"},
        {{"--stub", STUB_EFI, "--output", path("out.efi"), "--cmdline", ""}, "would be empty"},
        {{"--stub", built, "--output", path("out.efi"), "--cmdline", "a"}, "stub already carries a .orvix section"},
        {{"--stub", truncated, "--output", path("out.efi"), "--cmdline", "a"}, "stub"},
        {{"--stub", trailing, "--output", path("out.efi"), "--cmdline", "a"}, "bytes of data after its last section"},
        {{"--stub", kernel, "--output", path("out.efi"), "--cmdline", "a"}, "stub is not a PE image"},
        {{"--stub", path("missing.efi"), "--output", path("out.efi"), "--cmdline", "a"}, "cannot read stub"},
        {{"--stub", STUB_EFI, "--output", path("out.efi"), "--orvix", path("missing")}, "cannot read --orvix file"},
        {{"--addon", "--stub", ADDON_EFI, "--output", path("out.efi"), "--orvix", kernel},
         "--orvix is not allowed in an add-on image"},
        {{"--addon", "--stub", ADDON_EFI, "--output", path("out.efi"), "--profile", kernel},
         "--profile is not allowed in an add-on image"},
        {{"--addon", "--stub", ADDON_EFI, "--output", path("out.efi"), "--uname", "6.1"},
         "an add-on needs at least one"},
    };
    for (const Case &c : cases) {
        // Shortens the arguments for the failure text: long ones become dots and the whole is cut
        // at 200 characters, since the first case has over 200 arguments.
        std::string shown;
        for (const std::string &a : c.args) shown += a.size() > 40 ? " ..." : " " + a;
        if (shown.size() > 200) shown = shown.substr(0, 200);
        // Status 1 stands for input that is refused; wrong usage gives 2, as checked after the
        // loop.
        EXPECT_EQ(builder(c.args), 1) << shown << "\n" << messages;
        EXPECT_NE(messages.find(c.message), std::string::npos) << shown << "\n" << messages;
        EXPECT_NE(messages.find("no output written"), std::string::npos) << messages;
        EXPECT_FALSE(file_exists(path("out.efi"))) << shown;
        // If a case wrote a file by mistake, the cases after it would fail as well; removing it
        // keeps the failure with the one that caused it.
        std::remove(path("out.efi").c_str());
    }

    // Usage errors say how to call it; --help says how .uname is stored.
    EXPECT_EQ(builder({"--output", path("out.efi")}), 2);
    EXPECT_NE(messages.find("--stub is required"), std::string::npos) << messages;
    EXPECT_EQ(builder({"--stub", STUB_EFI, "--output", path("out.efi"), "--bogus"}), 2);
    EXPECT_FALSE(file_exists(path("out.efi")));
    // Run through popen because the help text goes to stdout, and builder() keeps only stderr.
    std::string help_cmd = quote(PYTHON) + " " + quote(MKUNIFIED) + " --help";
    FILE *help = popen(help_cmd.c_str(), "r");
    ASSERT_NE(help, nullptr);
    std::string text;
    char buf[4096];
    for (size_t got; (got = fread(buf, 1, sizeof(buf), help)) > 0;) text.append(buf, got);
    // pclose returns the wait status, so 0 means that the script ended normally with status 0.
    EXPECT_EQ(pclose(help), 0);
    EXPECT_NE(text.find("How .uname is stored"), std::string::npos);
    EXPECT_NE(text.find("without a terminating NUL"), std::string::npos);
}

TEST_F(BuilderTest, OutputIsSignable) {
    // The tools and the key belong to the machine and not to the tests, so their absence skips the
    // test and does not fail it.
    if (std::system(
            "command -v sbsign >/dev/null && command -v sbverify >/dev/null && command -v openssl >/dev/null") != 0 ||
        !file_exists(SNAKEOIL_KEY))
        GTEST_SKIP() << "sbsign, sbverify, openssl or the test key are missing";

    // Only the file it leaves in out.efi is used. The payload sizes are not aligned, so the
    // signature has to follow padded raw data.
    build({"--orvix", file("kernel", "MZ" + std::string(3000, 'k')), "--cmdline", "quiet", "--profile",
           file("p0", "ID=x"), "--initrd", file("initrd", std::string(513, 'i'))});
    std::string key = path("key.pem");
    // The steps are joined with &&, so one status covers them all: write the key without its
    // passphrase for sbsign, sign, then verify against the certificate. The key copy lies in the
    // test's directory, which TearDown deletes.
    std::string cmd = "openssl rsa -in " + quote(SNAKEOIL_KEY) + " -passin pass:snakeoil -out " + quote(key) +
                      " 2>/dev/null && sbsign --key " + quote(key) + " --cert " + quote(SNAKEOIL_CERT) + " --output " +
                      quote(path("signed.efi")) + " " + quote(path("out.efi")) +
                      " >/dev/null 2>&1 && sbverify --cert " + quote(SNAKEOIL_CERT) + " " + quote(path("signed.efi")) +
                      " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    // The signed image still reads the same; as a stub it is refused.
    BuiltImage signed_image = load(path("signed.efi"));
    SectionVector v;
    ASSERT_EQ(pe_memory_locate_sections(signed_image.base(), unified_sections, v.spans), EFI_SUCCESS);
    EXPECT_EQ(signed_image.contents(v[UNIFIED_SECTION_CMDLINE]), "quiet");
    // Adding a section changes bytes that the signature covers and would make it invalid, so the
    // builder refuses a signed stub.
    EXPECT_EQ(builder({"--stub", path("signed.efi"), "--output", path("again.efi"), "--uname", "x"}), 1);
    EXPECT_NE(messages.find("signed"), std::string::npos) << messages;
}

}  // namespace

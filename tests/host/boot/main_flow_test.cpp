// The entry point and the first steps of the main flow: arguments, the
// profile number and the section lookup with its messages.
#include <regex>

#include "boot/efi-string.h"
#include "boot/stub.h"
#include "efi/protocol/shell-parameters.h"
#include "pe-images.h"
#include "stub-test.h"

namespace {

class ArgumentsTest : public StubTest {
  protected:
    struct Result {
        std::u16string cmdline;  // u"<NULL>" when none
        uint32_t profile;
    };

    Result process() {
        CHAR16 *cmdline = nullptr;
        uint32_t profile = 12345;
        EXPECT_EQ(process_arguments(fw.image_handle, &fw.loaded_image, &cmdline, &profile), EFI_SUCCESS);
        Result r{cmdline ? std::u16string(cmdline) : u"<NULL>", profile};
        free_pool(cmdline);
        return r;
    }
};

TEST_F(ArgumentsTest, LoadOptionsWithAndWithoutAProfile) {
    struct Case {
        std::u16string options;
        uint32_t profile;
        std::u16string cmdline;
    } cases[] = {
        {u"@2", 2, u""},
        {u"@2 quiet splash", 2, u"quiet splash"},
        {u"@2x quiet", 0, u"@2x quiet"},
        {u"@ quiet", 0, u"@ quiet"},
        {u"@4294967296 quiet", 0, u"@4294967296 quiet"},
        {u"@99999999999999999999 quiet", 0, u"@99999999999999999999 quiet"},  // beyond 64 bits
        {u"@4294967295", 4294967295u, u""},
        {u"@007 quiet", 7, u"quiet"},
        {u"@9", 9, u""},
        {u"quiet", 0, u"quiet"},
    };
    for (const Case &c : cases) {
        fw.set_load_options(c.options);
        Result r = process();
        EXPECT_EQ(r.profile, c.profile) << fakefw::narrow(c.options);
        EXPECT_EQ(fakefw::narrow(r.cmdline), fakefw::narrow(c.cmdline)) << fakefw::narrow(c.options);
    }
}

TEST_F(ArgumentsTest, LoadOptionsThatAreNotText) {
    fw.set_load_options_bytes({'@'});  // one byte
    EXPECT_EQ(process().cmdline, u"<NULL>");
    fw.set_load_options(u"\tquiet");
    EXPECT_EQ(process().cmdline, u"<NULL>");
    fw.set_load_options_bytes({});
    EXPECT_EQ(process().cmdline, u"<NULL>");

    // Without a NUL the size bounds the copy.
    fw.set_load_options_bytes(fakefw::bytes_of(std::u16string_view(u"quiet splash")));
    EXPECT_EQ(process().cmdline, u"quiet splash");
}

TEST_F(ArgumentsTest, ShellArgumentsTakePrecedence) {
    fw.set_load_options(u"ignored");
    struct Case {
        std::vector<std::u16string> argv;
        uint32_t profile;
        std::u16string cmdline;
    } cases[] = {
        {{u"stub.efi"}, 0, u"<NULL>"},
        {{u"stub.efi", u"@1"}, 1, u"<NULL>"},
        {{u"stub.efi", u"@1", u"a", u"b"}, 1, u"a b"},
        {{u"stub.efi", u"a", u"b"}, 0, u"a b"},
        {{u"stub.efi", u"@1x", u"a"}, 0, u"@1x a"},
        {{u"stub.efi", u"@1 a"}, 0, u"@1 a"},  // an argument is the number and nothing else
    };
    for (const Case &c : cases) {
        std::vector<CHAR16 *> argv;
        for (const std::u16string &a : c.argv) argv.push_back(const_cast<CHAR16 *>(a.c_str()));
        EFI_SHELL_PARAMETERS_PROTOCOL shell = {argv.data(), argv.size(), nullptr, nullptr, nullptr};
        fw.install_protocol(fw.image_handle, EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &shell);
        Result r = process();
        EXPECT_EQ(r.profile, c.profile) << c.argv.size();
        EXPECT_EQ(fakefw::narrow(r.cmdline), fakefw::narrow(c.cmdline));
        ASSERT_EQ(BS->UninstallProtocolInterface(fw.image_handle, &EFI_SHELL_PARAMETERS_PROTOCOL_GUID, &shell),
                  EFI_SUCCESS);
    }
}

class FindSectionsTest : public StubTest {
  protected:
    EFI_STATUS find(const MemoryImage &image, uint32_t profile, SectionVector *v) {
        fw.loaded_image.ImageBase = const_cast<void *>(image.base());
        return find_sections(&fw.loaded_image, profile, v->spans);
    }
    // The line a message of find_sections prints, in the logger's format.
    static std::regex line(const std::string &message) {
        return std::regex("^\\.\\./src/boot/stub\\.cpp:[0-9]+@find_sections: " + message + "\r\n$");
    }
};

TEST_F(FindSectionsTest, ProfilesAndTheirErrors) {
    MemoryImage image({{".orvix", "kernel"}, {".cmdline", "base"}, {".profile", "p0"}, {".cmdline", "zero"}});

    SectionVector p0;
    ASSERT_EQ(find(image, 0, &p0), EFI_SUCCESS);
    EXPECT_EQ(image.contents(p0[UNIFIED_SECTION_CMDLINE]), "zero");
    SectionVector base;
    ASSERT_EQ(find(image, PROFILE_BASE, &base), EFI_SUCCESS);
    EXPECT_EQ(image.contents(base[UNIFIED_SECTION_CMDLINE]), "base");
    EXPECT_FALSE(base.present(UNIFIED_SECTION_PROFILE));
    EXPECT_EQ(console(), "");

    SectionVector p9;
    EXPECT_EQ(find(image, 9, &p9), EFI_NOT_FOUND);
    EXPECT_TRUE(std::regex_match(console(), line("Unable to locate embedded per-profile PE sections: Not found")))
        << console();

    // Profile 0 of an image without profiles is its base; profile 1 is not.
    MemoryImage plain({{".orvix", "kernel"}});
    fw.con_out.clear_capture();
    SectionVector q0;
    EXPECT_EQ(find(plain, 0, &q0), EFI_SUCCESS);
    SectionVector q1;
    EXPECT_EQ(find(plain, 1, &q1), EFI_NOT_FOUND);
    EXPECT_TRUE(std::regex_match(console(), line("Unable to locate embedded per-profile PE sections: Not found")))
        << console();
}

TEST_F(FindSectionsTest, MissingKernelAndBadImage) {
    MemoryImage no_kernel({{".cmdline", "quiet"}});
    SectionVector v;
    EXPECT_EQ(find(no_kernel, 0, &v), EFI_NOT_FOUND);
    EXPECT_TRUE(std::regex_match(console(), line("Image lacks \\.orvix section\\."))) << console();

    // A profile's .orvix counts, the base's is replaced by it.
    MemoryImage profile_kernel({{".profile", "p0"}, {".orvix", "kernel"}});
    fw.con_out.clear_capture();
    SectionVector w;
    EXPECT_EQ(find(profile_kernel, 0, &w), EFI_SUCCESS);
    SectionVector x;
    EXPECT_EQ(find(profile_kernel, PROFILE_BASE, &x), EFI_NOT_FOUND);

    MemoryImage ia32({{".orvix", "kernel"}}, PE_MACHINE_IA32);
    fw.con_out.clear_capture();
    SectionVector y;
    EXPECT_EQ(find(ia32, 0, &y), EFI_LOAD_ERROR);
    EXPECT_TRUE(std::regex_match(console(), line("Unable to locate PE section table: Load error"))) << console();
}

class EntryTest : public StubTest {};

TEST_F(EntryTest, ReportsPausesAndReturnsToTheFirmware) {
    MemoryImage image({{".cmdline", "quiet"}});
    fw.loaded_image.ImageBase = const_cast<void *>(image.base());
    fw.set_load_options(u"@9");
    ST = nullptr;
    BS = nullptr;
    RT = nullptr;

    EXPECT_EQ(fw.run_image([&] { return stub_entry_point(fw.image_handle, fw.st); }), EFI_NOT_FOUND);
    EXPECT_EQ(ST, fw.st);
    EXPECT_EQ(BS, fw.bs);
    EXPECT_EQ(RT, fw.rt);
    EXPECT_NE(console().find("@find_sections: Unable to locate embedded per-profile PE sections: Not found\r\n"),
              std::string::npos)
        << console();
    // One message: one pause of 2.5 s before control goes back.
    EXPECT_EQ(fw.clock.stalls, std::vector<UINTN>{2500000});
    EXPECT_EQ(log_message_count, 0u);
}

TEST_F(EntryTest, NoLoadedImage) {
    ASSERT_EQ(BS->UninstallProtocolInterface(fw.image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &fw.loaded_image),
              EFI_SUCCESS);
    void *interface = nullptr;
    EFI_STATUS expected = BS->HandleProtocol(fw.image_handle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
    ASSERT_TRUE(EFI_ERROR(expected));

    EXPECT_EQ(stub_entry_point(fw.image_handle, fw.st), expected);
    EXPECT_NE(console().find(std::string("@run: Error getting a LoadedImageProtocol handle: ") +
                             status_to_string(expected) + "\r\n"),
              std::string::npos)
        << console();
}

}  // namespace

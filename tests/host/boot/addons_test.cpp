// Add-on loading: directory name rules and order, the section checks, the
// copies that outlive UnloadImage, the lock-protocol hook and the clean-up on
// every exit.
#include <cstddef>
#include <cstring>

#include "boot/addons.h"
#include "boot/device-path-util.h"
#include "boot/pe.h"
#include "boot/secure-boot.h"
#include "efi/protocol/shim-lock.h"
#include "fake-cpu.h"
#include "stub-test.h"

namespace {

using fakefw::Bytes;
using fakefw::DevicePath;

// A directory entry as readdir hands it out.
struct FileInfoBuffer {
    // Backing store of the record that get() returns, so that pointer is good only while this
    // object lives and the vector keeps its size.
    std::vector<UINT8> bytes;
    FileInfoBuffer(std::u16string_view name, UINT64 attribute) {
        // FileName is a trailing array, so the size is the offset of that field plus the name and
        // one more unit for the NUL. For a.addon.efi, 11 units, that is the offset plus 24 bytes.
        // The zero fill supplies the NUL, which the copy below leaves out, and sets the fields not
        // assigned here to 0.
        bytes.assign(offsetof(EFI_FILE_INFO, FileName) + (name.size() + 1) * sizeof(CHAR16), 0);
        EFI_FILE_INFO *info = get();
        info->Size = bytes.size();
        info->Attribute = attribute;
        memcpy(info->FileName, name.data(), name.size() * sizeof(CHAR16));
    }
    EFI_FILE_INFO *get() { return reinterpret_cast<EFI_FILE_INFO *>(bytes.data()); }
};

// One directory entry and whether addon_entry_wanted must take it; `what` labels a failure.
struct NameCase {
    const char *what;
    std::u16string name;
    UINT64 attribute;
    bool wanted;
};

// Works on entries alone, without a volume. Two limits are tested from both sides: unit 0x7F
// passes and 0xE9 does not, a name of 255 units passes and one of 256 does not. The mixed-case
// entry has no attribute bits at all, so its passing shows that the archive bit is not required.
TEST(AddonNameRules, OnlyPlainShortSevenBitAddonFilesPass) {
    // Ten units long, so 245 letters before it make a name of 255 units and 246 make 256.
    const std::u16string suffix = u".addon.efi";
    const NameCase cases[] = {
        {"plain", u"a.addon.efi", EFI_FILE_ARCHIVE, true},
        {"suffix in upper case", u"A.ADDON.EFI", EFI_FILE_ARCHIVE, true},
        {"mixed case", u"x.Addon.EFI", 0, true},
        {"hidden", u".h.addon.efi", EFI_FILE_ARCHIVE, false},
        {"the bare suffix is hidden", u".addon.efi", EFI_FILE_ARCHIVE, false},
        {"backup copy", u"y.addon.efi.bak", EFI_FILE_ARCHIVE, false},
        {"no dot before addon", u"xaddon.efi", EFI_FILE_ARCHIVE, false},
        {"directory", u"d.addon.efi", EFI_FILE_DIRECTORY, false},
        {"unit above 0x7F", u"\u00e9.addon.efi", EFI_FILE_ARCHIVE, false},
        {"unit 0x7F", u"\u007f.addon.efi", EFI_FILE_ARCHIVE, true},
        {"255 units", std::u16string(245, u'a') + suffix, EFI_FILE_ARCHIVE, true},
        {"256 units", std::u16string(246, u'a') + suffix, EFI_FILE_ARCHIVE, false},
        {"empty", u"", EFI_FILE_ARCHIVE, false},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(c.what);
        FileInfoBuffer entry(c.name, c.attribute);
        EXPECT_EQ(addon_entry_wanted(entry.get()), c.wanted);
    }
}

// The direction matters: the add-on's text must be a prefix of the release, not the other way
// round. With release 6.1 and add-on 6.1.0 the release ends after three characters while the
// add-on still has bytes to match, so the answer is no.
TEST(AddonNameRules, UnameIsAPrefixOfTheRelease) {
    struct {
        const char *release;
        // A std::string rather than a pointer, because the fourth case has NULs in its data: 7
        // bytes, of which 5 are text. A plain C string would lose the last two.
        std::string addon;
        bool matches;
    } cases[] = {
        {"6.1.0", "6.1.0", true},
        {"6.1.0-13", "6.1.0", true},                   // the release may go on
        {"6.1", "6.1.0", false},                       // the add-on's bytes must all be there
        {"6.1.0", std::string("6.1.0\0\0", 7), true},  // NULs in both end the comparison
        {"6.2.0", "6.1.0", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(addon_uname_matches(c.release, c.addon.data(), c.addon.size()), c.matches);
    }
}

class AddonsTest : public StubTest {
  protected:
    void SetUp() override {
        StubTest::SetUp();
        volume = &fw.add_volume(DevicePath().pci(1, 0));
        fw.loaded_image.DeviceHandle = volume->handle;
        fw.set_image_file_path(DevicePath().file_path(u"\\EFI\\Images\\uki.efi"));
    }
    void TearDown() override {
        named_addon_free_many(dt, n_dt);
        named_addon_free_many(initrd, n_initrd);
        named_addon_free_many(ucode, n_ucode);
        free_pool(cmdline);
        security_override = {};
        EXPECT_EQ(volume->open_handles(), 0u);
        for (auto &image : fw.images) EXPECT_TRUE(image->unloaded);
        StubTest::TearDown();
    }

    // Sections are written in the order given, and duplicates are not filtered out.
    static Bytes addon(std::vector<std::pair<std::string, Bytes>> sections) {
        fakefw::PeSpec spec;
        for (auto &s : sections) spec.sections.push_back({s.first, s.second});
        return fakefw::build_pe(spec);
    }
    static Bytes cmdline_addon(std::string_view text) { return addon({{".cmdline", fakefw::bytes_of(text)}}); }

    // Loads one directory. The outputs are members that keep their contents between calls, so a
    // second load in the same test appends to what the first one collected.
    EFI_STATUS load(const CHAR16 *dir, const char *uname = nullptr) {
        return load_addons(fw.image_handle, &fw.loaded_image, dir, uname, &cmdline, &dt, &n_dt, &initrd, &n_initrd,
                           &ucode, &n_ucode);
    }
    // Goes through both directories. No status is looked at here, so a test sees a failure only on
    // the console and in what was or was not collected.
    void load_all(const char *uname = nullptr) {
        load_all_addons(fw.image_handle, &fw.loaded_image, uname, &cmdline, &dt, &n_dt, &initrd, &n_initrd, &ucode,
                        &n_ucode);
    }
    // A null command line means that nothing was collected, which is different from an empty one.
    // The marker keeps the two apart and avoids building a string from a null pointer.
    std::u16string addon_cmdline() const { return cmdline ? std::u16string(cmdline) : u"<NULL>"; }
    static Bytes blob(const AddonBlob &b) { return Bytes((UINT8 *)b.data, (UINT8 *)b.data + b.size); }

    fakefw::FakeVolume *volume = nullptr;
    CHAR16 *cmdline = nullptr;
    AddonBlob *dt = nullptr, *initrd = nullptr, *ucode = nullptr;
    size_t n_dt = 0, n_initrd = 0, n_ucode = 0;
    FakeCpu fake_cpu;
};

// The files are added out of order. That 10-n comes before 9-n shows that names are compared
// character by character and not as numbers: '1' sorts before '9'. The text of x comes last
// because the global directory is finished before the side directory is opened.
TEST_F(AddonsTest, GlobalFirstThenTheSideDirectoryEachSortedDecoysIgnored) {
    volume->add_file("\\loader\\addons\\b.addon.efi", cmdline_addon("b"));
    volume->add_file("\\loader\\addons\\A.ADDON.EFI", cmdline_addon("a"));
    volume->add_file("\\loader\\addons\\10-n.addon.efi", cmdline_addon("10"));
    volume->add_file("\\loader\\addons\\9-n.addon.efi", cmdline_addon("9"));
    volume->add_file("\\loader\\addons\\.h.addon.efi", cmdline_addon("hidden"));
    volume->add_file("\\loader\\addons\\y.addon.efi.bak", cmdline_addon("backup"));
    // Has the name of an add-on; only the directory attribute gives it away.
    volume->add_dir("\\loader\\addons\\d.addon.efi");
    volume->add_file("\\EFI\\Images\\uki.efi.extra.d\\x.addon.efi", cmdline_addon("x"));

    load_all();
    EXPECT_EQ(addon_cmdline(), u"10 9 a b x");
    // Eight entries but five LoadImage calls: the three decoys are dropped by name or attribute,
    // before the firmware is asked about them.
    EXPECT_EQ(fw.load_image_calls.size(), 5u);
    EXPECT_EQ(console(), "");
}

// A missing directory is not an error and gives no message, unlike one that exists and cannot be
// opened or read, which later tests cover.
TEST_F(AddonsTest, NoDirectoriesNoMessageNothingCollected) {
    load_all();
    EXPECT_EQ(cmdline, nullptr);
    EXPECT_EQ(n_dt + n_initrd + n_ucode, 0u);
    EXPECT_EQ(console(), "");
}

TEST_F(AddonsTest, DevicePathIsTheDevicePartThenOneFilePathNode) {
    EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
    ASSERT_EQ(make_file_device_path(volume->handle, u"\\loader\\addons\\a.addon.efi", &path), EFI_SUCCESS);
    DevicePath expected = DevicePath().pci(1, 0).file_path(u"\\loader\\addons\\a.addon.efi");
    EXPECT_EQ(DevicePath::copy_of(path), expected);
    // 4 + 2 x (26 units + NUL)
    const UINT8 *file_node = (const UINT8 *)path + 6;
    // The PCI node in front takes 6 bytes, a 4-byte header plus function and device. A node's
    // length is in its bytes 2 and 3, low byte first, and counts the header: 4 + 54 is 58.
    EXPECT_EQ(file_node[2] | file_node[3] << 8, 4 + 2 * 27);
    // The path is pool memory that belongs to the caller.
    BS->FreePool(path);
}

TEST_F(AddonsTest, EverySectionKindIsCopiedAndOutlivesTheUnload) {
    Bytes dtb = {0xD0, 0x0D, 0xFE, 0xED, 1, 2, 3}, rd = {'r', 'd'}, uc = {'u', 'c', 'o', 'd', 'e'};
    // The command line has blanks at both ends and a tab inside, so the check below also shows
    // that the text is trimmed and the tab becomes a blank.
    volume->add_file(
        "\\loader\\addons\\all.addon.efi",
        addon({{".cmdline", fakefw::bytes_of(" quiet\tsplash ")}, {".dtb", dtb}, {".initrd", rd}, {".ucode", uc}}));
    // One file may feed several arrays. It sorts after all.addon.efi, so its records must come
    // second in both.
    volume->add_file("\\loader\\addons\\both.addon.efi", addon({{".initrd", Bytes{1}}, {".ucode", Bytes{2}}}));

    ASSERT_EQ(load(u"\\loader\\addons"), EFI_SUCCESS);
    ASSERT_EQ(fw.images.size(), 2u);
    EXPECT_TRUE(fw.images[0]->unloaded && fw.images[1]->unloaded);
    // The fake poisons the freed image pages, so these are the copies.
    EXPECT_EQ(addon_cmdline(), u"quiet splash");
    ASSERT_EQ(n_dt, 1u);
    EXPECT_EQ(blob(dt[0]), dtb);
    // The name is the bare file name, without the directory.
    EXPECT_EQ(std::u16string(dt[0].name), u"all.addon.efi");
    ASSERT_EQ(n_initrd, 2u);
    ASSERT_EQ(n_ucode, 2u);
    EXPECT_EQ(blob(initrd[0]), rd);
    EXPECT_EQ(blob(ucode[0]), uc);
    EXPECT_EQ(blob(initrd[1]), Bytes{1});
    EXPECT_EQ(blob(ucode[1]), Bytes{2});
    EXPECT_EQ(std::u16string(ucode[1].name), u"both.addon.efi");
    EXPECT_NE(initrd[0].name, ucode[0].name);  // each record owns its own copy
}

// The add-on carries three kinds and the caller asks for .initrd alone. A null output means that
// the kind is not wanted: it is passed over, and neither the add-on nor the call fails because of
// it.
TEST_F(AddonsTest, NullOutputsAreNotCollected) {
    volume->add_file("\\loader\\addons\\all.addon.efi",
                     addon({{".cmdline", fakefw::bytes_of("quiet")}, {".dtb", Bytes{1}}, {".initrd", Bytes{2}}}));
    ASSERT_EQ(load_addons(fw.image_handle, &fw.loaded_image, u"\\loader\\addons", nullptr, nullptr, nullptr, nullptr,
                          &initrd, &n_initrd, nullptr, nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(n_initrd, 1u);
    EXPECT_EQ(cmdline, nullptr);
}

// A fragment of blanks is trimmed to nothing, but the separator goes in whenever there is text
// before it. So quiet becomes quiet plus one blank, and the next fragment adds its own blank
// before debug, which makes two. The command line also carries on from one directory to the next.
TEST_F(AddonsTest, AnEmptyFragmentStillAddsItsBlank) {
    volume->add_file("\\loader\\addons\\a.addon.efi", cmdline_addon("quiet"));
    volume->add_file("\\loader\\addons\\b.addon.efi", cmdline_addon(" \t "));
    volume->add_file("\\EFI\\Images\\uki.efi.extra.d\\c.addon.efi", cmdline_addon("debug"));
    load_all();
    EXPECT_EQ(addon_cmdline(), u"quiet  debug");
}

// An image that must be refused. `message` is searched for within the console output, so a case
// may give only the part that matters; `uname` is null where the release plays no role.
struct RefusalCase {
    const char *what;
    Bytes image;
    const char *uname;
    const char *message;
};

class AddonRefusalTest : public AddonsTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refusal is the add-on's own matter: the call still succeeds. It is also all or nothing, as the
// x in the refused command lines must not show up in the result.
TEST_P(AddonRefusalTest, ContributesNothingAndSaysWhy) {
    const RefusalCase &c = GetParam();
    // r sorts before s, so the refused file is met first and the text of s proves that the loop
    // went on.
    volume->add_file("\\loader\\addons\\r.addon.efi", c.image);
    volume->add_file("\\loader\\addons\\s.addon.efi", cmdline_addon("next"));

    EXPECT_EQ(load(u"\\loader\\addons", c.uname), EFI_SUCCESS);
    EXPECT_EQ(addon_cmdline(), u"next");  // the next add-on still loads
    EXPECT_EQ(n_dt + n_initrd + n_ucode, 0u);
    EXPECT_NE(console().find(c.message), std::string::npos) << console();
}

// Does the same as AddonsTest::addon, which is protected and so out of reach for the parameter
// list below.
Bytes pe_with(std::vector<std::pair<std::string, Bytes>> sections) {
    fakefw::PeSpec spec;
    for (auto &s : sections) spec.sections.push_back({s.first, s.second});
    return fakefw::build_pe(spec);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddonRefusalTest,
    ::testing::Values(
        RefusalCase{"unified image", pe_with({{".orvix", Bytes{'M', 'Z'}}, {".cmdline", fakefw::bytes_of("x")}}),
                    nullptr, "@load_addons: r.addon.efi is a UKI, not an addon, ignoring."},
        RefusalCase{
            "only sbat", pe_with({{".sbat", fakefw::bytes_of("sbat,1")}}), nullptr,
            "@load_addons: Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in r.addon.efi, "
            "ignoring: Not found"},
        // The payload check comes first.
        RefusalCase{"kernel without payload", pe_with({{".orvix", Bytes{'M', 'Z'}}}), nullptr,
                    "sections in r.addon.efi, ignoring: Not found"},
        RefusalCase{"uname mismatch",
                    pe_with({{".cmdline", fakefw::bytes_of("x")}, {".uname", fakefw::bytes_of("9.9")}}), "6.1.0",
                    "@load_addons: .uname mismatch between r.addon.efi and UKI, ignoring"},
        RefusalCase{"uname longer than the release",
                    pe_with({{".cmdline", fakefw::bytes_of("x")}, {".uname", fakefw::bytes_of("6.1.0")}}), "6.1",
                    ".uname mismatch between r.addon.efi and UKI, ignoring"},
        RefusalCase{"not an image", fakefw::bytes_of("not a PE file"), nullptr,
                    "Failed to read 'r.addon.efi' from '\\loader\\addons\\r.addon.efi', ignoring: Load error"}),
    [](const auto &info) {
        std::string name = info.param.what;
        for (char &ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

TEST_F(AddonsTest, UnameIsCheckedOnlyWhenBothSidesHaveOne) {
    volume->add_file("\\loader\\addons\\a.addon.efi",
                     addon({{".cmdline", fakefw::bytes_of("a")}, {".uname", fakefw::bytes_of("6.1.0")}}));
    volume->add_file("\\loader\\addons\\b.addon.efi", cmdline_addon("b"));
    // Here 6.1.0-13 starts with the 6.1.0 of a, and b has no .uname to compare, so both load. The
    // second call gives no release, so the .uname of a is not compared. Its text is appended to
    // that of the first call.
    EXPECT_EQ(load(u"\\loader\\addons", "6.1.0-13"), EFI_SUCCESS);
    EXPECT_EQ(load(u"\\loader\\addons", nullptr), EFI_SUCCESS);
    EXPECT_EQ(addon_cmdline(), u"a b a b");
}

TEST_F(AddonsTest, RefusedByTheFirmwareWithAHandleIsSkippedAndUnloaded) {
    fw.install_security2(
        [](const EFI_DEVICE_PATH_PROTOCOL *, const void *, UINTN, bool) { return EFI_SECURITY_VIOLATION; });
    volume->add_file("\\loader\\addons\\a.addon.efi", cmdline_addon("a"));

    EXPECT_EQ(load(u"\\loader\\addons"), EFI_SUCCESS);
    ASSERT_EQ(fw.load_image_calls.size(), 1u);
    EXPECT_NE(fw.load_image_calls[0].image, nullptr);
    EXPECT_EQ(fw.unload_image_calls, 1u);
    EXPECT_EQ(cmdline, nullptr);
    EXPECT_NE(
        console().find("@load_addons: Failed to read 'a.addon.efi' from '\\loader\\addons\\a.addon.efi', ignoring: "
                       "Security violation"),
        std::string::npos)
        << console();
}

// A first-stage loader's lock protocol that vouches for what it is told to.
bool lock_accepts = false;
// A global, like lock_accepts, because the protocol holds a plain function pointer that cannot
// carry state. The test sets both before it loads anything.
UINTN lock_calls = 0;
// On x86-64 this protocol is called with the System V convention and not with the firmware's own,
// so the attribute must match or the arguments would be read from the wrong registers.
EFI_STATUS EFI_SYSV_ABI lock_verify(void *, UINT32) {
    lock_calls++;
    return lock_accepts ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

struct LockCase {
    const char *what;
    bool lock_protocol;
    bool secure_boot;
    bool lock_accepts;
    bool loaded;
};

class AddonLockTest : public AddonsTest, public ::testing::WithParamInterface<LockCase> {
  protected:
    // Only the verify member is set; a call through one of the other two would crash the test.
    SHIM_LOCK_PROTOCOL lock = {lock_verify, nullptr, nullptr};
};

TEST_P(AddonLockTest, TheLockProtocolVouchesOnlyUnderSecureBoot) {
    const LockCase &c = GetParam();
    lock_accepts = c.lock_accepts;
    lock_calls = 0;
    // The firmware's database knows none of the add-ons.
    EFI_SECURITY2_ARCH_PROTOCOL *security2 = fw.install_security2(
        [](const EFI_DEVICE_PATH_PROTOCOL *, const void *, UINTN, bool) { return EFI_ACCESS_DENIED; });
    // Kept for comparison after the load. The hook replaces this member for the time of LoadImage,
    // and if it stayed in place later images would go through it too.
    auto firmware_member = security2->FileAuthentication;
    if (c.lock_protocol) fw.install_protocol(nullptr, SHIM_LOCK_PROTOCOL_GUID, &lock);
    fw.set_secure_boot(c.secure_boot);
    volume->add_file("\\loader\\addons\\a.addon.efi", cmdline_addon("a"));

    EXPECT_EQ(load(u"\\loader\\addons"), EFI_SUCCESS);
    EXPECT_EQ(addon_cmdline(), c.loaded ? u"a" : u"<NULL>");
    // Tells a lock that was not asked from one whose answer was ignored. With Secure Boot off it
    // would accept, yet it must see no call; when it declines, it has been asked exactly once.
    EXPECT_EQ(lock_calls, c.lock_protocol && c.secure_boot ? 1u : 0u);
    EXPECT_EQ(security2->FileAuthentication, firmware_member);  // unhooked after the one LoadImage
}

// The first row meets all three conditions and the others drop one each, which shows that none of
// them can be left out.
INSTANTIATE_TEST_SUITE_P(Cases, AddonLockTest,
                         ::testing::Values(LockCase{"vouched", true, true, true, true},
                                           LockCase{"lock_declines", true, true, false, false},
                                           LockCase{"secure_boot_off", true, false, true, false},
                                           LockCase{"no_lock_protocol", false, true, true, false}),
                         [](const auto &info) { return std::string(info.param.what); });

TEST_F(AddonsTest, AVolumeWithoutDevicePathEndsTheDirectoryWithEverythingReleased) {
    // A file system on a handle that has no device path.
    static const EFI_GUID some_protocol = {0x1234, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
    static int marker;
    EFI_HANDLE bare = fw.install_protocol(nullptr, some_protocol, &marker);
    fakefw::FakeVolume &bare_volume = fw.add_volume_on(bare);
    fw.loaded_image.DeviceHandle = bare;
    bare_volume.add_file("\\loader\\addons\\a.addon.efi", cmdline_addon("a"));
    bare_volume.add_file("\\loader\\addons\\b.addon.efi", cmdline_addon("b"));

    EXPECT_EQ(load(u"\\loader\\addons"), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.load_image_calls.size(), 0u);
    EXPECT_EQ(bare_volume.open_handles(), 0u);
    EXPECT_NE(console().find("@load_addons: Error making device path for \\loader\\addons\\a.addon.efi: Unsupported"),
              std::string::npos)
        << console();
}

// HandleProtocol that hides the loaded-image protocol of every image but the
// running one.
EFI_HANDLE running_image = nullptr;
// Has to be set before the table entry is replaced, since the replacement passes the other
// requests on to it.
decltype(EFI_BOOT_SERVICES::HandleProtocol) real_handle_protocol = nullptr;
// Only one protocol is hidden, and only on handles other than the running image. The lookups for
// the volume and its device path still work, so the load gets as far as the add-on's own image.
EFI_STATUS EFIAPI handle_protocol_hiding_images(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
    if (handle != running_image && memcmp(guid, &EFI_LOADED_IMAGE_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0)
        return EFI_UNSUPPORTED;
    return real_handle_protocol(handle, guid, interface);
}

TEST_F(AddonsTest, AnAddonWithoutLoadedImageEndsTheDirectoryWithEverythingReleased) {
    volume->add_file("\\loader\\addons\\a.addon.efi", cmdline_addon("a"));
    volume->add_file("\\loader\\addons\\b.addon.efi", cmdline_addon("b"));
    running_image = fw.image_handle;
    real_handle_protocol = fw.bs->HandleProtocol;
    fw.bs->HandleProtocol = handle_protocol_hiding_images;

    EFI_STATUS err = load(u"\\loader\\addons");
    fw.bs->HandleProtocol = real_handle_protocol;
    EXPECT_EQ(err, EFI_UNSUPPORTED);
    EXPECT_EQ(fw.load_image_calls.size(), 1u);  // b is not tried
    EXPECT_EQ(fw.unload_image_calls, 1u);
    EXPECT_NE(console().find("@load_addons: Failed to find protocol in a.addon.efi: Unsupported"), std::string::npos)
        << console();
}

TEST_F(AddonsTest, AFailingGlobalDirectoryStillLoadsTheSideDirectory) {
    // A missing directory would be passed over in silence. A plain file at its path makes the open
    // itself fail, which is reported.
    volume->add_file("\\loader\\addons", "a file, not a directory");
    volume->add_file("\\EFI\\Images\\uki.efi.extra.d\\x.addon.efi", cmdline_addon("x"));
    load_all();
    EXPECT_EQ(addon_cmdline(), u"x");
    EXPECT_NE(console().find("stub.cpp"), std::string::npos);
    // The error is logged twice: where the directory is opened, with its path, and here, where the
    // decision is taken to go on without it.
    EXPECT_NE(console().find("@load_all_addons: Error loading global addons, ignoring: Load error"), std::string::npos)
        << console();
    EXPECT_NE(console().find("Failed to open addons directory '\\loader\\addons': Load error"), std::string::npos);
}

TEST_F(AddonsTest, AFailingDirectoryReadReleasesEverything) {
    volume->add_file("\\loader\\addons\\a.addon.efi", cmdline_addon("a"));
    // The directory opens normally and the first read fails, so its handle is open at that moment
    // and TearDown finds out whether it was closed.
    volume->faults("\\loader\\addons").read = EFI_DEVICE_ERROR;
    // The firmware's status comes back unchanged.
    EXPECT_EQ(load(u"\\loader\\addons"), EFI_DEVICE_ERROR);
    EXPECT_NE(console().find("Failed to read addons directory of loaded image: Device error"), std::string::npos)
        << console();
}

}  // namespace

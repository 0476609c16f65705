// The cpio writer and packers: golden bytes, modes, padding, the name filter,
// wiping of credential bytes, and the side-directory and embedded steps.
#include <string>
#include <vector>

#include "boot/cpio.h"
#include "boot/initrd.h"
#include "boot/wipe.h"
#include "byte-strings.h"
#include "fakefw/device-path.h"
#include "newc.h"
#include "stub-test.h"

using fakefw::DevicePath;

namespace {

// The end marker as a golden string: a header of 6 + 13 * 8 = 110 bytes, then the ten-character
// name. Its name size 0xB counts the terminating NUL, and of the four NULs here one is that
// terminator and three pad 121 bytes to 124. The inode is 0, the link count 1.
const std::string TRAILER = std::string("070701") +
                            "00000000"
                            "00000000"
                            "00000000"
                            "00000000"
                            "00000001"
                            "00000000"
                            "00000000"
                            "00000000"
                            "00000000"
                            "00000000"
                            "00000000"
                            "0000000B"
                            "00000000"
                            "TRAILER!!!" +
                            std::string(4, '\0');

// Expected header of one entry, 110 characters long. The arguments are ready-made hex digits, so
// the expectation does not depend on the number formatting under test. Owner, group, time, device
// numbers and checksum are zero. The caller appends the name, its NUL and the padding.
std::string hdr(const char *ino, const char *mode, const char *filesize, const char *namesize,
                const char *nlink = "00000001") {
    return std::string("070701") + ino + mode +
           "00000000"
           "00000000" +
           nlink + "00000000" + filesize +
           "00000000"
           "00000000"
           "00000000"
           "00000000" +
           namesize + "00000000";
}

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Copies an archive out of pool memory, frees it and empties the iovec so that the next call can
// reuse it. The buffer is freed without wiping, so a test that scans freed memory for secrets must
// do so before calling this, or avoid it.
Bytes take(iovec *iov) {
    Bytes b((UINT8 *)iov->iov_base, (UINT8 *)iov->iov_base + iov->iov_len);
    free_pool(iov->iov_base);
    *iov = {};
    return b;
}

// Fixture with a fake volume that appears only on first use. Tests that need an image without a
// device handle or file system depend on that: they must not call volume() or side() until they
// want one.
class CpioTest : public StubTest {
  protected:
    // The unified image as loaded from \EFI\Vostrel\uki.efi of a volume; its
    // side directory is \EFI\Vostrel\uki.efi.extra.d.
    fakefw::FakeVolume &volume() {
        // Setting vol back to nullptr makes the next call build a fresh volume and point
        // DeviceHandle and the image path at it again.
        if (!vol) {
            vol = &fw.add_volume(DevicePath().hard_drive(1, 2048, 65536, EFI_GUID{1, 2, 3, {4}}));
            fw.loaded_image.DeviceHandle = vol->handle;
            fw.set_image_file_path(DevicePath().file_path(u"\\EFI\\Vostrel\\uki.efi"));
        }
        return *vol;
    }
    void side(const std::string &name, const std::string &content) {
        volume().add_file("\\EFI\\Vostrel\\uki.efi.extra.d\\" + name, content);
    }

    // Packs the side directory the way credentials are packed: directory mode 0500, file mode
    // 0400, measured into PCR 12. The NULL directory selects the side directory of the image
    // rather than a fixed path. measured may be NULL when the caller does not care.
    EFI_STATUS pack_credentials(iovec *out, bool *measured) {
        return pack_cpio(&fw.loaded_image, NULL, u".cred", NULL, ".extra/credentials", 0500, 0400, 12,
                         u"Credentials initrd", out, measured);
    }
    // Names in archive order, with the leading directories first and the trailer last.
    std::vector<std::string> names_in(const Bytes &archive) {
        std::vector<std::string> names;
        for (const NewcEntry &e : parse_newc(archive)) names.push_back(e.name);
        return names;
    }

    fakefw::FakeVolume *vol = nullptr;
    // All zero means that no section is present; only the embedded test fills some in.
    SectionSpan sections[UNIFIED_SECTION_COUNT] = {};
};

// ---------------------------------------------------------------- golden --

TEST_F(CpioTest, OsReleaseArchiveIs472Bytes) {
    Bytes osrel(100);
    for (size_t i = 0; i < osrel.size(); i++) osrel[i] = (UINT8)('A' + i % 26);
    iovec out = {};
    ASSERT_TRUE(pack_cpio_literal(osrel.data(), osrel.size(), u"os-release", &out));
    Bytes archive = take(&out);

    // 472 bytes add up as 120 for the directory (110 + 6 + 4), 128 for the file header and name
    // (110 + 17 + 1), 100 of content that needs no padding, and 124 for the trailer. Mode 0x416d
    // is a directory with 0555, 0x8124 a regular file with 0444.
    Bytes expected = concat(
        {bytes(hdr("00000001", "0000416d", "00000000", "00000007") + ".extra" + std::string(1 + 3, '\0')),
         bytes(hdr("00000002", "00008124", "00000064", "00000012") + ".extra/os-release" + std::string(1, '\0')), osrel,
         bytes(TRAILER)});
    ASSERT_EQ(expected.size(), 472u);
    EXPECT_EQ(archive, expected);
    // No TPM protocol was installed, so packing a literal works without one.
    EXPECT_EQ(fw.tcg2, nullptr);
}

TEST_F(CpioTest, OneCredentialArchive) {
    fw.install_tcg2();
    side("db.cred", "password=hunter2\n");  // 17 bytes: three bytes of padding after it
    iovec out = {};
    bool measured = false;
    ASSERT_EQ(pack_credentials(&out, &measured), EFI_SUCCESS);
    EXPECT_TRUE(measured);
    Bytes archive = take(&out);

    // Every name size includes the NUL: 18 characters of ".extra/credentials" give 0x13, 26 of the
    // file name give 0x1b. The last directory has mode 0x4140, that is 0500, while its parent
    // keeps 0555; the file has 0x8100, that is 0400.
    Bytes expected = concat({
        bytes(hdr("00000001", "0000416d", "00000000", "00000007") + ".extra" + std::string(4, '\0')),
        bytes(hdr("00000002", "00004140", "00000000", "00000013") + ".extra/credentials" + std::string(4, '\0')),
        bytes(hdr("00000003", "00008100", "00000011", "0000001b") + ".extra/credentials/db.cred" +
              std::string(4, '\0') + "password=hunter2\n" + std::string(3, '\0')),
        bytes(TRAILER),
    });
    EXPECT_EQ(archive, expected);

    ASSERT_EQ(fw.tcg2->events.size(), 1u);
    EXPECT_EQ(fw.tcg2->events[0].index, 12u);
    // The TPM sees the finished archive, trailer and padding included, byte for byte what the
    // caller receives.
    EXPECT_EQ(fw.tcg2->events[0].data, archive);
    EXPECT_EQ(fw.tcg2->events[0].event, u16z(u"Credentials initrd"));
    EXPECT_EQ(volume().open_handles(), 0u);
}

TEST_F(CpioTest, ModesAndPaddingCountFromTheArchiveStart) {
    // Names and sizes chosen so that every remainder mod 4 shows up.
    side("a.raw", "1");
    side("bb.raw", "22");
    side("ccc.raw", "333");
    side("dddd.raw", "4444");
    // Ends in .raw as well, but the exclusion suffix passed below keeps it out, which leaves four
    // files.
    side("e.confext.raw", "conf");
    iovec out = {};
    ASSERT_EQ(pack_cpio(&fw.loaded_image, NULL, u".raw", u".confext.raw", ".extra/sysext", 0555, 0444, 13,
                        u"System extension initrd", &out, NULL),
              EFI_SUCCESS);
    Bytes archive = take(&out);
    EXPECT_EQ(archive.size() % 4, 0u);
    ASSERT_GE(archive.size(), 124u);
    EXPECT_EQ(Bytes(archive.end() - 124, archive.end()), bytes(TRAILER));

    std::vector<NewcEntry> entries = parse_newc(archive);
    ASSERT_EQ(entries.size(), 7u);
    const char *names[] = {".extra",
                           ".extra/sysext",
                           ".extra/sysext/a.raw",
                           ".extra/sysext/bb.raw",
                           ".extra/sysext/ccc.raw",
                           ".extra/sysext/dddd.raw",
                           "TRAILER!!!"};
    const char *modes[] = {"0000416d", "0000416d", "00008124", "00008124", "00008124", "00008124", "00000000"};
    for (size_t i = 0; i < entries.size(); i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(entries[i].name, names[i]);
        EXPECT_EQ(entries[i].fields[1], modes[i]);
        EXPECT_EQ(entries[i].offset % 4, 0u);
        EXPECT_EQ(entries[i].data_offset % 4, 0u);
        // The trailer at index 6 is left out because its inode is 0. Appending one decimal digit
        // is enough here as the numbers stop at 6.
        if (i < 6) EXPECT_EQ(entries[i].fields[0], "0000000" + std::to_string(i + 1));  // inodes from 1
        EXPECT_EQ(entries[i].fields[4], "00000001");                                    // nlink
    }
    EXPECT_EQ(entries[4].data, fakefw::bytes_of("333"));
}

TEST_F(CpioTest, LeadingDirectoriesAndWriterEdges) {
    void *buffer = NULL;
    size_t size = 0;
    uint32_t inode = 1;
    // Empty components are no directories of their own.
    ASSERT_EQ(pack_cpio_prefix("/a//b/c", 0700, &inode, &buffer, &size), EFI_SUCCESS);
    // An empty directory prefix still yields a slash, hence "/empty". NULL contents are accepted
    // when the size is 0. Each call extends the same buffer and size and moves the inode counter
    // on.
    ASSERT_EQ(pack_cpio_one(u"empty", NULL, 0, "", 0644, &inode, &buffer, &size), EFI_SUCCESS);
    pack_cpio_trailer(&buffer, &size);
    iovec iov = {buffer, size};
    Bytes archive = take(&iov);
    std::vector<NewcEntry> entries = parse_newc(archive);
    std::vector<std::string> names, modes;
    for (const NewcEntry &e : entries) names.push_back(e.name), modes.push_back(e.fields[1]);
    EXPECT_EQ(names, (std::vector<std::string>{"/a", "/a//b", "/a//b/c", "/empty", "TRAILER!!!"}));
    // Only the last directory gets the requested mode, 0700 as 0x41c0; the ones leading to it get
    // 0555. 0x81a4 is a regular file with 0644.
    EXPECT_EQ(modes, (std::vector<std::string>{"0000416d", "0000416d", "000041c0", "000081a4", "00000000"}));
    // Three directories and one file use up 1 to 4; the trailer takes no number.
    EXPECT_EQ(inode, 5u);

    // Refusals write nothing.
    buffer = NULL;
    size = 0;
    // The counter cannot advance past its largest value without wrapping to 0, so both writers
    // refuse it.
    inode = UINT32_MAX;
    EXPECT_EQ(pack_cpio_dir(".extra", 0555, &inode, &buffer, &size), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(pack_cpio_one(u"x", "x", 1, ".extra", 0444, &inode, &buffer, &size), EFI_OUT_OF_RESOURCES);
    inode = 1;
    // A single byte stands in for 4 GiB of content. That works because the size is refused first:
    // the header has eight hex digits for it, at most 0xffffffff.
    static const char big = 0;
    EXPECT_EQ(pack_cpio_one(u"x", &big, (size_t)1 << 32, ".extra", 0444, &inode, &buffer, &size), EFI_LOAD_ERROR);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(inode, 1u);

    // Nine bytes for eight digits: the writer adds no NUL, so the zero left by the initialiser
    // ends the string. The returned pointer is where the next field goes.
    char word[9] = {};
    EXPECT_EQ(write_cpio_word(word, 0xDEADBEEFu), word + 8);
    EXPECT_STREQ(word, "deadbeef");
    // Filled with ones so that written zeros stand out. Offset 4 is aligned already and nothing
    // changes; from offset 5 the bytes 5, 6 and 7 become zero. Alignment counts from the start
    // pointer, and an end before the start halts.
    char pad[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(pad4(pad + 4, pad), pad + 4);
    EXPECT_EQ(pad4(pad + 5, pad), pad + 8);
    EXPECT_EQ(Bytes(pad, pad + 8), (Bytes{1, 1, 1, 1, 1, 0, 0, 0}));
    EXPECT_HALT(pad4(pad, pad + 1), "");
    // Two halts are provoked in one test, so the assertion flag and the console text left by the
    // first are reset before the second.
    assert_in_progress = false;
    fw.con_out.clear_capture();
    // U+00E9 is above 0x7f, which this writer treats as a caller's mistake. pack_cpio drops such
    // names while listing the directory, as NameFilter shows, so they do not get here from a
    // volume.
    EXPECT_HALT(pack_cpio_one(u"\u00e9", "", 0, ".extra", 0444, &inode, &buffer, &size), "");
    EXPECT_NE(console().find("Assertion '*f <= 0x7fu' failed"), std::string::npos) << console();
    // The halt left the half-written archive behind; it is not ours to keep.
    free_pool(buffer);
}

// ---------------------------------------------------------- name filter --

// A directory listing may carry names the fake volume cannot store (with
// separators in them): '_' and '#' in the stored names read as '/' and '\'.
decltype(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::OpenVolume) original_open_volume;
// The hooks form a chain: the volume hook replaces Open on the root handle, and that one replaces
// Read on the side directory handle. Each keeps the function it replaced in a variable here,
// because the protocol signatures leave no room for a context argument.
decltype(EFI_FILE_PROTOCOL::Open) original_open;
decltype(EFI_FILE_PROTOCOL::Read) original_read;

EFI_STATUS EFIAPI separator_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
    EFI_STATUS err = original_read(self, size, buffer);
    // A size of 0 marks the end of the listing, when the buffer holds no new record to edit.
    // Swapping one character for another keeps the record length right.
    if (err == EFI_SUCCESS && *size > 0)
        for (CHAR16 *c = ((EFI_FILE_INFO *)buffer)->FileName; *c; c++) {
            if (*c == u'_') *c = u'/';
            if (*c == u'#') *c = u'\\';
        }
    return err;
}

EFI_STATUS EFIAPI separator_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, UINT64 mode,
                                 UINT64 attributes) {
    EFI_STATUS err = original_open(self, out, name, mode, attributes);
    // Only the side directory gets the altered Read. On a file handle it would take file contents
    // for an EFI_FILE_INFO and corrupt them.
    if (err == EFI_SUCCESS && std::u16string_view(name) == u"\\EFI\\Vostrel\\uki.efi.extra.d") {
        original_read = (*out)->Read;
        (*out)->Read = separator_read;
    }
    return err;
}

EFI_STATUS EFIAPI separator_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
    EFI_STATUS err = original_open_volume(self, root);
    if (err == EFI_SUCCESS) {
        original_open = (*root)->Open;
        (*root)->Open = separator_open;
    }
    return err;
}

TEST_F(CpioTest, NameFilter) {
    // One code unit over the longest accepted name; the next one is exactly at the limit, 250 + 5
    // = 255.
    std::string long_name = std::string(251, 'n') + ".cred";  // 256 code units
    std::string longest = std::string(250, 'm') + ".cred";    // 255
    // Of these, B.cred, a.cred and Key.CRED survive. The others start with a dot, lack the suffix
    // at their end, or read as "dir/up.cred" and "back\slash.cred" once the hooks are in place.
    for (const char *name :
         {"B.cred", "a.cred", ".hidden.cred", "Key.CRED", "note.txt", "x.cred.bak", "dir_up.cred", "back#slash.cred"})
        side(name, "v");
    side(long_name, "v");
    side(longest, "v");
    // A directory whose name fits the suffix is skipped, and the file inside shows that nothing
    // descends into it.
    volume().add_dir("\\EFI\\Vostrel\\uki.efi.extra.d\\x.cred");
    volume().add_file("\\EFI\\Vostrel\\uki.efi.extra.d\\x.cred\\inner.cred", "v");
    side("caf\xc3\xa9.cred", "v");  // U+00E9

    // The original must be saved before it is replaced, or the hook would call itself.
    original_open_volume = volume().protocol.OpenVolume;
    volume().protocol.OpenVolume = separator_open_volume;

    iovec out = {};
    ASSERT_EQ(pack_credentials(&out, NULL), EFI_SUCCESS);
    // Files are ordered by character code, capitals before small letters, not in the order they
    // were added. Key.CRED shows that the suffix is compared without regard to case while the name
    // is kept as stored.
    EXPECT_EQ(names_in(take(&out)),
              (std::vector<std::string>{".extra", ".extra/credentials", ".extra/credentials/B.cred",
                                        ".extra/credentials/Key.CRED", ".extra/credentials/a.cred",
                                        ".extra/credentials/" + longest, "TRAILER!!!"}));
    EXPECT_EQ(console(), "");
}

TEST_F(CpioTest, SuffixRulesSplitExtensions) {
    side("usr.RAW", "s");
    side("root.confext.raw", "c");
    side("etc.CONFEXT.RAW", "c");
    side("cred.cred", "x");

    iovec out = {};
    // A name ending in .confext.raw also ends in .raw, so system extensions need the exclusion. It
    // ignores case too, since etc.CONFEXT.RAW stays out.
    ASSERT_EQ(pack_cpio(&fw.loaded_image, NULL, u".raw", u".confext.raw", ".extra/sysext", 0555, 0444, 13,
                        u"System extension initrd", &out, NULL),
              EFI_SUCCESS);
    EXPECT_EQ(names_in(take(&out)),
              (std::vector<std::string>{".extra", ".extra/sysext", ".extra/sysext/usr.RAW", "TRAILER!!!"}));
    ASSERT_EQ(pack_cpio(&fw.loaded_image, NULL, u".confext.raw", NULL, ".extra/confext", 0555, 0444, 12,
                        u"Configuration extension initrd", &out, NULL),
              EFI_SUCCESS);
    EXPECT_EQ(names_in(take(&out)),
              (std::vector<std::string>{".extra", ".extra/confext", ".extra/confext/etc.CONFEXT.RAW",
                                        ".extra/confext/root.confext.raw", "TRAILER!!!"}));
}

// ----------------------------------------------------- empty and failing --

TEST_F(CpioTest, NothingToPackIsSuccessWithoutAnArchive) {
    fw.install_tcg2();
    auto expect_nothing = [&](const CHAR16 *dir) {
        // Starts with junk in both outputs to show that success with nothing found clears them, in
        // contrast to a failure.
        iovec out = {(void *)1, 1};
        bool measured = true;
        EXPECT_EQ(pack_cpio(&fw.loaded_image, dir, u".cred", NULL, ".extra/credentials", 0500, 0400, 12,
                            u"Credentials initrd", &out, &measured),
                  EFI_SUCCESS);
        EXPECT_EQ(out.iov_base, nullptr);
        EXPECT_EQ(out.iov_len, 0u);
        EXPECT_FALSE(measured);
    };
    expect_nothing(NULL);  // no DeviceHandle
    fw.loaded_image.DeviceHandle = fw.add_device_handle(DevicePath().pci(1, 0));
    expect_nothing(NULL);  // no file system on it
    fw.loaded_image.DeviceHandle = nullptr;
    // Forgets the volume so that volume() sets up a new one and restores the DeviceHandle cleared
    // just before.
    vol = nullptr;
    volume();
    expect_nothing(NULL);                      // no side directory
    expect_nothing(u"\\loader\\credentials");  // no global directory
    side("readme.txt", "x");
    expect_nothing(NULL);  // nothing that matches
    fw.set_image_file_path(DevicePath().pci(1, 0));
    expect_nothing(NULL);  // no side directory path for a non-file path
    EXPECT_TRUE(fw.tcg2->events.empty());
    EXPECT_EQ(volume().open_handles(), 0u);
    EXPECT_EQ(console(), "");
}

TEST_F(CpioTest, DirectoryFailuresAreLoggedAndReturned) {
    side("a.cred", "x");
    // Recognisable values that have to survive all three failures below.
    iovec out = {(void *)1, 1};
    bool measured = true;

    volume().open_volume_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(pack_credentials(&out, &measured), EFI_DEVICE_ERROR);
    EXPECT_NE(console().find("@pack_cpio: Unable to open root directory: Device error"), std::string::npos);
    volume().open_volume_status = EFI_SUCCESS;

    fw.con_out.clear_capture();
    // A plain file takes the place of the directory under the same name. Opening it works, but it
    // is no directory, which is reported as a load error instead of as nothing to pack.
    volume().remove("\\EFI\\Vostrel\\uki.efi.extra.d");
    volume().add_file("\\EFI\\Vostrel\\uki.efi.extra.d", "a file, not a directory");
    EXPECT_EQ(pack_credentials(&out, &measured), EFI_LOAD_ERROR);
    EXPECT_NE(console().find("Failed to open extra directory of loaded image: Load error"), std::string::npos)
        << console();

    fw.con_out.clear_capture();
    volume().remove("\\EFI\\Vostrel\\uki.efi.extra.d");
    side("a.cred", "x");
    // This fault hits the reading of the listing, after the directory itself was opened.
    volume().faults("\\EFI\\Vostrel\\uki.efi.extra.d").read = EFI_VOLUME_CORRUPTED;
    EXPECT_EQ(pack_credentials(&out, &measured), EFI_VOLUME_CORRUPTED);
    EXPECT_NE(console().find("Failed to read extra directory of loaded image: Volume corrupt"), std::string::npos)
        << console();

    // Outputs untouched on every failure.
    EXPECT_EQ(out.iov_base, (void *)1);
    EXPECT_TRUE(measured);
    EXPECT_EQ(volume().open_handles(), 0u);
}

TEST_F(CpioTest, UnreadableFilesAreLeftOut) {
    fw.install_tcg2();
    side("a.cred", "A");
    side("b.cred", "B");
    // Fails at open; the fault set further down on b.cred fails at read. Both are handled alike: a
    // message, and the file is skipped.
    volume().faults("\\EFI\\Vostrel\\uki.efi.extra.d\\a.cred").open = EFI_ACCESS_DENIED;
    iovec out = {};
    bool measured = false;
    ASSERT_EQ(pack_credentials(&out, &measured), EFI_SUCCESS);
    EXPECT_EQ(names_in(take(&out)),
              (std::vector<std::string>{".extra", ".extra/credentials", ".extra/credentials/b.cred", "TRAILER!!!"}));
    EXPECT_NE(console().find("Failed to read a.cred, ignoring: Access denied"), std::string::npos) << console();

    // Every file unreadable: only the directories and the trailer, still
    // measured and handed out.
    volume().faults("\\EFI\\Vostrel\\uki.efi.extra.d\\b.cred").read = EFI_DEVICE_ERROR;
    ASSERT_EQ(pack_credentials(&out, &measured), EFI_SUCCESS);
    EXPECT_TRUE(measured);
    Bytes archive = take(&out);
    EXPECT_EQ(names_in(archive), (std::vector<std::string>{".extra", ".extra/credentials", "TRAILER!!!"}));
    // back() because the first call in this test has already left an event of its own.
    EXPECT_EQ(fw.tcg2->events.back().data, archive);
}

TEST_F(CpioTest, FailedMeasurementDiscardsTheArchive) {
    fw.install_tcg2().hash_log_extend_status = EFI_DEVICE_ERROR;
    side("a.cred", "TOP-SECRET-CREDENTIAL");
    iovec out = {};
    // Preset to true to show that a failed measurement leaves it alone. The status is returned to
    // the caller even though the message speaks of ignoring.
    bool measured = true;
    EXPECT_EQ(pack_credentials(&out, &measured), EFI_DEVICE_ERROR);
    EXPECT_EQ(out.iov_base, nullptr);
    EXPECT_TRUE(measured);
    EXPECT_NE(console().find("@pack_cpio: Unable to add cpio TPM measurement for PCR 12 (Credentials initrd), "
                             "ignoring: Device error"),
              std::string::npos)
        << console();
    for (const fakefw::FreedBlock &b : fw.memory.freed)
        EXPECT_FALSE(contains(b.contents, fakefw::bytes_of("TOP-SECRET"))) << "freed unwiped at " << b.address;
}

// -------------------------------------------------------------- secrets --

TEST_F(CpioTest, CredentialBytesAreWipedBeforeTheirMemoryIsFreed) {
    // Several files, so that the archive outgrows several buffers.
    for (int i = 0; i < 5; i++) side("k" + std::to_string(i) + ".cred", "SECRET-" + std::to_string(i) + "-xyzzy");
    iovec out = {};
    ASSERT_EQ(pack_credentials(&out, NULL), EFI_SUCCESS);
    // Copied by hand since take() would free the archive unwiped and spoil the scan below.
    Bytes archive((UINT8 *)out.iov_base, (UINT8 *)out.iov_base + out.iov_len);
    EXPECT_TRUE(contains(archive, fakefw::bytes_of("SECRET-4-xyzzy")));

    size_t freed_with_size = 0;
    for (const fakefw::FreedBlock &b : fw.memory.freed) {
        EXPECT_FALSE(contains(b.contents, fakefw::bytes_of("SECRET-"))) << "freed unwiped at " << b.address;
        // Adds 1 for each block of at least 110 bytes, the size of one header. Without this count
        // the loop would also pass if there had been nothing to scan.
        freed_with_size += b.size >= 110;
    }
    EXPECT_GE(freed_with_size, 5u);  // the outgrown archives and the file buffers were there to check

    wipe_and_free_pool(out.iov_base, out.iov_len);
    EXPECT_TRUE(fw.memory.freed.back().was_zero);
}

TEST_F(CpioTest, OversizedFileEndsItsArchive) {
    // pack_cpio_one refuses 4 GiB before reading the contents, so a file
    // whose reported size is that large never needs its bytes.
    void *buffer = NULL;
    size_t size = 0;
    uint32_t inode = 1;
    ASSERT_EQ(pack_cpio_prefix(".extra/credentials", 0500, &inode, &buffer, &size), EFI_SUCCESS);
    // The archive buffer doubles as the contents pointer merely to have a valid one; the refusal
    // comes before it is read.
    EXPECT_EQ(
        pack_cpio_one(u"huge.cred", buffer, (size_t)UINT32_MAX + 1, ".extra/credentials", 0400, &inode, &buffer, &size),
        EFI_LOAD_ERROR);
    // The two directories used 1 and 2, and the refused file consumed none.
    EXPECT_EQ(inode, 3u);
    iovec iov = {buffer, size};
    // What remains is the two directory entries: 110 + 6 + 4 and 110 + 18 + 4 bytes, with no trace
    // of the refused file.
    EXPECT_EQ(take(&iov).size(), 120u + 132u);
}

// ------------------------------------------------------- the two steps --

TEST_F(CpioTest, SidecarSlotsAndMeasurementStates) {
    fw.install_tcg2();
    side("a.cred", "1");
    volume().add_file("\\loader\\credentials\\g.cred", "2");
    side("usr.raw", "3");
    side("etc.confext.raw", "4");

    iovec initrds[N_INITRD_SLOTS] = {};
    // Positional: sections come first, then parameters, then the two extension states.
    MeasurementStates states = {NOTHING_YET, NOTHING_YET, NOTHING_YET, NOTHING_YET};
    generate_sidecar_initrds(&fw.loaded_image, initrds, &states);

    EXPECT_EQ(states.parameters, COMPLETE);
    EXPECT_EQ(states.sysext, COMPLETE);
    EXPECT_EQ(states.confext, COMPLETE);
    EXPECT_EQ(states.sections, NOTHING_YET);
    // The order of the rows is the order of the TPM events, which follows the order of packing;
    // changing it would change the event log. Only system extensions go to PCR 13.
    struct {
        InitrdSlot slot;
        const char *file;
        UINT32 pcr;
        const char16_t *description;
    } rows[] = {
        {INITRD_CREDENTIAL, ".extra/credentials/a.cred", 12, u"Credentials initrd"},
        {INITRD_GLOBAL_CREDENTIAL, ".extra/global_credentials/g.cred", 12, u"Global credentials initrd"},
        {INITRD_SYSEXT, ".extra/sysext/usr.raw", 13, u"System extension initrd"},
        {INITRD_CONFEXT, ".extra/confext/etc.confext.raw", 12, u"Configuration extension initrd"},
    };
    ASSERT_EQ(fw.tcg2->events.size(), 4u);
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(rows[i].file);
        Bytes archive((UINT8 *)initrds[rows[i].slot].iov_base,
                      (UINT8 *)initrds[rows[i].slot].iov_base + initrds[rows[i].slot].iov_len);
        // Entries 0 and 1 are .extra and the directory below it, so the first file is at 2.
        EXPECT_EQ(names_in(archive)[2], rows[i].file);
        EXPECT_EQ(fw.tcg2->events[i].index, rows[i].pcr);
        EXPECT_EQ(fw.tcg2->events[i].event, u16z(rows[i].description));
        EXPECT_EQ(fw.tcg2->events[i].data, archive);
    }
    std::vector<NewcEntry> global = parse_newc(
        Bytes((UINT8 *)initrds[3].iov_base, (UINT8 *)initrds[3].iov_base + initrds[3].iov_len));
    // Global credentials get the same strict modes as local ones, 0500 and 0400.
    EXPECT_EQ(global[1].fields[1], "00004140");
    EXPECT_EQ(global[2].fields[1], "00008100");
    initrds_free(initrds);
}

// One situation and the states it has to end in. parameters_before is what an earlier step left
// behind, which matters because both credential archives are folded into that state instead of
// replacing it. A slot is filled whenever an archive was made, measured or not.
struct FoldCase {
    const char *what;
    bool tpm;
    EFI_STATUS extend_status;
    bool files;
    MeasurementState parameters_before;
    MeasurementStates after;
    bool slots_filled;
};

class SidecarFoldTest : public CpioTest, public ::testing::WithParamInterface<FoldCase> {};

TEST_P(SidecarFoldTest, StatesFoldAsTheMainFlowExpects) {
    const FoldCase &c = GetParam();
    // Without a TPM no protocol is installed at all, so extend_status has no effect in those rows.
    if (c.tpm) fw.install_tcg2().hash_log_extend_status = c.extend_status;
    if (c.files) {
        side("a.cred", "1");
        volume().add_file("\\loader\\credentials\\b.cred", "2");
        side("s.raw", "3");
        side("c.confext.raw", "4");
    } else
        volume();

    iovec initrds[N_INITRD_SLOTS] = {};
    // The extension states start as UNTOUCHED, a value no row expects, so an extension step that
    // forgot to store its result would show.
    MeasurementStates states = {NOTHING_YET, c.parameters_before, UNTOUCHED, UNTOUCHED};
    generate_sidecar_initrds(&fw.loaded_image, initrds, &states);
    EXPECT_EQ(states.sections, c.after.sections);
    EXPECT_EQ(states.parameters, c.after.parameters);
    EXPECT_EQ(states.sysext, c.after.sysext);
    EXPECT_EQ(states.confext, c.after.confext);
    // Relies on the four sidecar slots having consecutive numbers.
    for (int s = INITRD_CREDENTIAL; s <= INITRD_CONFEXT; s++)
        EXPECT_EQ(initrds[s].iov_base != nullptr, c.slots_filled) << s;
    initrds_free(initrds);
}

// Folding by example: NOTHING_YET with a measured archive gives COMPLETE, COMPLETE with an
// unmeasured one drops to INCOMPLETE, and INCOMPLETE stays so even if all later archives are
// measured. The extension states are set afresh, which is why they can be COMPLETE next to
// incomplete parameters.
INSTANTIATE_TEST_SUITE_P(
    Cases, SidecarFoldTest,
    ::testing::Values(
        FoldCase{"measured", true, EFI_SUCCESS, true, NOTHING_YET, {NOTHING_YET, COMPLETE, COMPLETE, COMPLETE}, true},
        FoldCase{"after an unmeasured line",
                 true,
                 EFI_SUCCESS,
                 true,
                 INCOMPLETE,
                 {NOTHING_YET, INCOMPLETE, COMPLETE, COMPLETE},
                 true},
        FoldCase{
            "no TPM", false, EFI_SUCCESS, true, NOTHING_YET, {NOTHING_YET, INCOMPLETE, INCOMPLETE, INCOMPLETE}, true},
        FoldCase{"no TPM after a measured line",
                 false,
                 EFI_SUCCESS,
                 true,
                 COMPLETE,
                 {NOTHING_YET, INCOMPLETE, INCOMPLETE, INCOMPLETE},
                 true},
        // Failed packing combines nothing; the extension states become NOTHING_YET.
        FoldCase{"measurement fails",
                 true,
                 EFI_DEVICE_ERROR,
                 true,
                 COMPLETE,
                 {NOTHING_YET, COMPLETE, NOTHING_YET, NOTHING_YET},
                 false},
        FoldCase{"measurement fails first",
                 true,
                 EFI_DEVICE_ERROR,
                 true,
                 NOTHING_YET,
                 {NOTHING_YET, NOTHING_YET, NOTHING_YET, NOTHING_YET},
                 false},
        // Nothing found is success with measured false; without an
        // archive the credentials leave the parameters state alone.
        FoldCase{"no files",
                 true,
                 EFI_SUCCESS,
                 false,
                 NOTHING_YET,
                 {NOTHING_YET, NOTHING_YET, INCOMPLETE, INCOMPLETE},
                 false},
        FoldCase{"no files after a measured line",
                 true,
                 EFI_SUCCESS,
                 false,
                 COMPLETE,
                 {NOTHING_YET, COMPLETE, INCOMPLETE, INCOMPLETE},
                 false}));

TEST_F(CpioTest, EmbeddedSectionsBecomeArchivesInTheirSlots) {
    Bytes image(0x5000, 0);
    // Places text in the image and records its span with equal memory and file offsets. A vsize of
    // 0 means the length of the text.
    auto put = [&](UnifiedSection s, uint64_t offset, const std::string &text, uint64_t vsize = 0) {
        memcpy(&image[offset], text.data(), text.size());
        sections[s] = {vsize ? vsize : text.size(), offset, text.size(), offset};
    };
    put(UNIFIED_SECTION_PCRSIG, 0x1000, "{}");
    // Six characters with a virtual size of 8, so two zero bytes of the blank image follow the
    // text into the archive.
    put(UNIFIED_SECTION_OSREL, 0x2000, "ID=os\n", 8);  // VirtualSize is what goes in
    put(UNIFIED_SECTION_PROFILE, 0x3000, "ID=p");
    put(UNIFIED_SECTION_CMDLINE, 0x4000, "quiet");  // not an archive
    fw.loaded_image.ImageBase = image.data();
    // Installed although no event is expected; without a TPM the empty event list at the end would
    // prove nothing.
    fw.install_tcg2();

    iovec initrds[N_INITRD_SLOTS] = {};
    generate_embedded_initrds(&fw.loaded_image, sections, initrds);

    // No section was put in for this slot, so it stays empty and the others are still packed.
    EXPECT_EQ(initrds[INITRD_PCRPKEY].iov_base, nullptr);
    struct {
        InitrdSlot slot;
        const char *name;
        Bytes data;
    } rows[] = {
        {INITRD_PCRSIG, ".extra/tpm2-pcr-signature.json", fakefw::bytes_of("{}")},
        {INITRD_OSREL, ".extra/os-release", concat({fakefw::bytes_of("ID=os\n"), Bytes(2, 0)})},
        {INITRD_PROFILE, ".extra/profile", fakefw::bytes_of("ID=p")},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes archive((UINT8 *)initrds[row.slot].iov_base,
                      (UINT8 *)initrds[row.slot].iov_base + initrds[row.slot].iov_len);
        std::vector<NewcEntry> entries = parse_newc(archive);
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].name, ".extra");
        EXPECT_EQ(entries[0].fields[1], "0000416d");
        EXPECT_EQ(entries[1].name, row.name);
        EXPECT_EQ(entries[1].fields[0], "00000002");
        EXPECT_EQ(entries[1].fields[1], "00008124");
        EXPECT_EQ(entries[1].data, row.data);
    }
    EXPECT_TRUE(fw.tcg2->events.empty());  // never measured here
    for (int s = 0; s < N_INITRD_SLOTS; s++)
        if (s != INITRD_PCRSIG && s != INITRD_OSREL && s != INITRD_PROFILE) EXPECT_EQ(initrds[s].iov_base, nullptr);
    initrds_free(initrds);
}

}  // namespace

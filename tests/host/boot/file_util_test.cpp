// Volume, directory and file access, the pointer sort and the side-directory
// path of the image.
#include <string.h>

#include "boot/device-path-util.h"
#include "boot/file-util.h"
#include "stub-test.h"
#include "utf16-text.h"

namespace {

using fakefw::Bytes;
using fakefw::DevicePath;

class FileUtilTest : public StubTest {
  protected:
    void SetUp() override {
        StubTest::SetUp();
        volume = &fw.add_volume(DevicePath().file_path(u"\\"));
        // Listings then hold just what a test adds, which makes the counts of names and calls
        // exact.
        volume->dot_entries = false;
    }
    void TearDown() override {
        // The root is closed first, so any handle still counted was left open by the test or by
        // the code under test. The count has to come before the base TearDown, while the volume is
        // still in use.
        if (root) root->Close(root);
        EXPECT_EQ(volume->open_handles(), 0u);
        StubTest::TearDown();
    }
    // The handle goes into the member that TearDown closes. Call this once per test: a second call
    // would overwrite the first handle and leave it open.
    EFI_FILE *open_root() {
        EXPECT_EQ(open_volume(volume->handle, &root), EFI_SUCCESS);
        return root;
    }

    fakefw::FakeVolume *volume = nullptr;
    EFI_FILE *root = nullptr;
};

TEST_F(FileUtilTest, OpenVolumeSetsTheRootOnlyOnSuccess) {
    ASSERT_NE(open_root(), nullptr);

    // This handle has a device path but no file system, so the open fails at the first step. The
    // volume below fails one step later, when the file system is asked for its root.
    EFI_HANDLE bare = fw.add_device_handle(DevicePath().pci(1, 0));
    // A marker that must survive both failures: callers may test the pointer instead of the
    // status.
    EFI_FILE *untouched = (EFI_FILE *)0x1234;
    EXPECT_NE(open_volume(bare, &untouched), EFI_SUCCESS);
    EXPECT_EQ(untouched, (EFI_FILE *)0x1234);

    auto &broken = fw.add_volume(DevicePath().pci(2, 0));
    broken.open_volume_status = EFI_VOLUME_CORRUPTED;
    EXPECT_EQ(open_volume(broken.handle, &untouched), EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(untouched, (EFI_FILE *)0x1234);
}

TEST_F(FileUtilTest, OpenDirectoryAcceptsOnlyDirectories) {
    volume->add_dir("\\loader\\addons");
    volume->add_file("\\loader\\random-seed", "seed");
    open_root();

    EFI_FILE *dir = NULL;
    EXPECT_EQ(open_directory(root, u"\\loader\\addons", &dir), EFI_SUCCESS);
    ASSERT_NE(dir, nullptr);
    dir->Close(dir);

    dir = NULL;
    // The path exists and opens, and only then turns out to be a plain file. The handle opened for
    // that check must be closed again, which the count below confirms.
    EXPECT_EQ(open_directory(root, u"\\loader\\random-seed", &dir), EFI_LOAD_ERROR);
    EXPECT_EQ(dir, nullptr);
    EXPECT_EQ(volume->open_handles(), 1u);  // only the root

    EXPECT_EQ(open_directory(root, u"\\loader\\missing", &dir), EFI_NOT_FOUND);
    EXPECT_EQ(volume->open_handles(), 1u);
}

// Drives readdir as its callers do: start with a NULL buffer and size 0, pass the same pair each
// time and stop when the buffer comes back NULL. The call that reports the end counts too, so n
// names take n + 1 calls.
std::vector<std::u16string> read_all_names(EFI_FILE *dir, unsigned *calls) {
    std::vector<std::u16string> names;
    EFI_FILE_INFO *buffer = NULL;
    UINTN size = 0;
    for (;;) {
        EFI_STATUS err = readdir(dir, &buffer, &size);
        (*calls)++;
        EXPECT_EQ(err, EFI_SUCCESS);
        if (err != EFI_SUCCESS || !buffer) break;
        names.push_back(buffer->FileName);
    }
    // At the end readdir has released the buffer and reset the size, so there is nothing left to
    // free here.
    EXPECT_EQ(size, 0u);
    return names;
}

TEST_F(FileUtilTest, ReaddirEmptyAndLongNames) {
    volume->add_dir("\\empty");
    std::string long_name(300, 'n');
    volume->add_file("\\full\\short.cred", "a");
    volume->add_file("\\full\\" + long_name, "b");
    open_root();

    EFI_FILE *dir = NULL;
    ASSERT_EQ(open_directory(root, u"\\empty", &dir), EFI_SUCCESS);
    unsigned calls = 0;
    EXPECT_TRUE(read_all_names(dir, &calls).empty());
    // An empty directory is reported as finished by the very first call.
    EXPECT_EQ(calls, 1u);
    dir->Close(dir);

    ASSERT_EQ(open_directory(root, u"\\full", &dir), EFI_SUCCESS);
    calls = 0;
    auto names = read_all_names(dir, &calls);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], u"short.cred");
    EXPECT_EQ(names[1], fakefw::u16(long_name));  // read after one regrowth
    dir->Close(dir);
}

TEST_F(FileUtilTest, ReaddirRegrowsToTheReportedSize) {
    std::string long_name(300, 'q');
    volume->add_file("\\d\\" + long_name, "x");
    open_root();
    EFI_FILE *dir = NULL;
    ASSERT_EQ(open_directory(root, u"\\d", &dir), EFI_SUCCESS);

    EFI_FILE_INFO *buffer = NULL;
    UINTN size = 0;
    ASSERT_EQ(readdir(dir, &buffer, &size), EFI_SUCCESS);
    ASSERT_NE(buffer, nullptr);
    // 300 characters and the NUL take 602 bytes after the 80 bytes in front of the name, 682 in
    // all.
    EXPECT_GE(size, offsetof(EFI_FILE_INFO, FileName) + 301 * sizeof(CHAR16));
    // Shows that the name really did not fit the first buffer; a larger initial size would
    // otherwise make this test pass without any regrowth.
    EXPECT_GT(size, (UINTN)FILE_INFO_INITIAL_SIZE);
    // The caller stops early and frees the buffer itself.
    BS->FreePool(buffer);
    dir->Close(dir);
}

TEST_F(FileUtilTest, GetFileInfoRegrowsForLongNames) {
    // Long enough to need a second, larger buffer before the information can be read.
    std::string long_name(400, 'i');
    volume->add_file("\\" + long_name, Bytes(17, 1));
    open_root();
    EFI_FILE *file = NULL;
    ASSERT_EQ(root->Open(root, &file, fakefw::u16("\\" + long_name).c_str(), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

    EFI_FILE_INFO *info = NULL;
    ASSERT_EQ(get_file_info(file, &info), EFI_SUCCESS);
    EXPECT_EQ(info->FileSize, 17u);
    EXPECT_EQ(std::u16string(info->FileName), fakefw::u16(long_name));
    BS->FreePool(info);

    // Set only after the first call has succeeded, so the same open file now fails. The block in
    // info was already freed above and must not be used again.
    volume->faults("\\" + long_name).get_info = EFI_DEVICE_ERROR;
    EXPECT_EQ(get_file_info(file, &info), EFI_DEVICE_ERROR);
    file->Close(file);
}

struct ReadResult {
    EFI_STATUS status;
    Bytes buffer;  // the whole pool block, terminator included
    size_t size;
};

ReadResult read_file(EFI_FILE *dir, const char16_t *name) {
    char *buf = NULL;
    // A marker that shows whether file_read sets the size.
    size_t size = 12345;
    // The braces matter: members in a braced list are evaluated from left to right, so `size` is
    // read after file_read has written it. Function arguments would give no such order.
    ReadResult r{file_read(dir, name, &buf, &size), {}, size};
    if (r.status == EFI_SUCCESS) {
        // file_read reports the file's size but not that of its buffer. The block is looked up by
        // address in the pool, so that tests can see the padding and terminator too. After a
        // failure the buffer stays empty and nothing is freed.
        for (const auto &block : fakefw::current()->memory.live_pool())
            if (block.address == buf) r.buffer.assign((UINT8 *)buf, (UINT8 *)buf + block.size);
        BS->FreePool(buf);
    }
    return r;
}

TEST_F(FileUtilTest, FileReadBuffersAndTerminators) {
    volume->add_file("\\empty", Bytes{});
    volume->add_file("\\three", "abc");
    volume->add_file("\\four", "abcd");
    open_root();

    ReadResult r = read_file(root, u"\\empty");
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.size, 0u);
    // Even an empty file gets a buffer with a 16-bit NUL, so it can be used as text of either
    // width. No read is issued for it.
    EXPECT_EQ(r.buffer, (Bytes{0, 0}));
    EXPECT_EQ(volume->stats("\\empty").reads, 0u);

    r = read_file(root, u"\\three");
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.size, 3u);
    // An odd size gets one byte of padding before the 16-bit NUL, so that the NUL is aligned for
    // UTF-16: 3 + 1 + 2 = 6. The four-byte file below needs no padding and also ends at 6.
    EXPECT_EQ(r.buffer, (Bytes{'a', 'b', 'c', 0, 0, 0}));

    r = read_file(root, u"\\four");
    EXPECT_EQ(r.size, 4u);
    EXPECT_EQ(r.buffer, (Bytes{'a', 'b', 'c', 'd', 0, 0}));

    // The size out is optional.
    char *buf = NULL;
    EXPECT_EQ(file_read(root, u"\\four", &buf, NULL), EFI_SUCCESS);
    EXPECT_STREQ(buf, "abcd");
    BS->FreePool(buf);

    EXPECT_EQ(read_file(root, u"\\absent").status, EFI_NOT_FOUND);
}

TEST_F(FileUtilTest, FileReadInOneMebibyteChunks) {
    Bytes data(3u << 20);
    for (size_t i = 0; i < data.size(); i++) data[i] = (UINT8)(i * 7);
    volume->add_file("\\big", data);
    open_root();

    ReadResult r = read_file(root, u"\\big");
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.size, data.size());
    // The size is even, so only the two terminator bytes are added.
    ASSERT_EQ(r.buffer.size(), data.size() + 2);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), r.buffer.begin()));
    // Three full chunks and no fourth read: the loop ends once the size from the file information
    // is reached.
    EXPECT_EQ(volume->stats("\\big").read_sizes, (std::vector<UINTN>{1u << 20, 1u << 20, 1u << 20}));
}

TEST_F(FileUtilTest, FileReadWipesWhatItReadBeforeAFailure) {
    // Side files can be credentials: a read that fails halfway must not leave
    // the part already read in freed memory.
    Bytes secret((2u << 20) + 5, 0x5C);
    volume->add_file("\\secret.cred", secret);
    volume->faults("\\secret.cred").read = EFI_DEVICE_ERROR;
    // The first chunk of 1 MiB arrives and the next read fails, so the buffer holds part of the
    // secret at that moment.
    volume->faults("\\secret.cred").read_fail_after = 1;
    open_root();

    ReadResult r = read_file(root, u"\\secret.cred");
    EXPECT_EQ(r.status, EFI_DEVICE_ERROR);
    ASSERT_FALSE(fw.memory.freed.empty());
    // The file buffer is the last block to be freed. The size check makes sure of that: 2097157
    // bytes, one of padding and two of terminator.
    const auto &buffer = fw.memory.freed.back();
    EXPECT_EQ(buffer.size, secret.size() + 3);
    // The fake pool notes at the time of the free whether the block was all zeros, so wiping has
    // to come before FreePool.
    EXPECT_TRUE(buffer.was_zero);
}

TEST_F(FileUtilTest, FileReadShortFilesAndErrors) {
    volume->add_file("\\short", "0123456789");
    // The information still claims 10 bytes but only 4 can be read, as when a file is shorter than
    // its directory entry says.
    volume->faults("\\short").readable_size = 4;
    volume->add_file("\\trickle", "0123456789");
    // Reads return 3 bytes at most. A short read is not the end of the file, so reading goes on
    // until all 10 have arrived.
    volume->faults("\\trickle").max_read = 3;
    volume->add_file("\\broken", "0123456789");
    volume->faults("\\broken").read = EFI_DEVICE_ERROR;
    volume->add_file("\\noinfo", "x");
    volume->faults("\\noinfo").get_info = EFI_ACCESS_DENIED;
    open_root();

    ReadResult r = read_file(root, u"\\short");
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.size, 4u);
    // The buffer was sized for the claimed 10 bytes plus 2. The size and the terminator follow the
    // 4 bytes that arrived; the six bytes after them were never written and mean nothing.
    EXPECT_EQ(r.buffer, (Bytes{'0', '1', '2', '3', 0, 0, 0xAF, 0xAF, 0xAF, 0xAF, 0xAF, 0xAF}));

    r = read_file(root, u"\\trickle");
    EXPECT_EQ(r.status, EFI_SUCCESS);
    EXPECT_EQ(r.size, 10u);

    EXPECT_EQ(read_file(root, u"\\broken").status, EFI_DEVICE_ERROR);
    EXPECT_EQ(read_file(root, u"\\noinfo").status, EFI_ACCESS_DENIED);
    // TearDown checks that every file was closed and nothing leaked.
}

// A directory whose single file claims any size, for sizes no test can hold.
struct HugeFile {
    EFI_FILE_PROTOCOL file;
    EFI_FILE_PROTOCOL dir;
    UINT64 size = 0;
    unsigned opens = 0, closes = 0, reads = 0;
};
// The file callbacks get no context argument, so they find their counters here. It must be set
// before the first call.
HugeFile *huge;

EFI_STATUS EFIAPI huge_open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **ret, const CHAR16 *, UINT64, UINT64) {
    huge->opens++;
    *ret = &huge->file;
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI huge_close(EFI_FILE_PROTOCOL *) {
    huge->closes++;
    return EFI_SUCCESS;
}
// Answers with zero bytes, the end of the file; the test expects it not to be reached at all.
EFI_STATUS EFIAPI huge_read(EFI_FILE_PROTOCOL *, UINTN *size, void *) {
    huge->reads++;
    *size = 0;
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI huge_get_info(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN *size, void *buffer) {
    // Follows the usual two-step protocol: a buffer that is too small gets the needed size back
    // and the caller tries again.
    if (*size < sizeof(EFI_FILE_INFO) + 2) {
        *size = sizeof(EFI_FILE_INFO) + 2;
        return EFI_BUFFER_TOO_SMALL;
    }
    EFI_FILE_INFO *info = (EFI_FILE_INFO *)buffer;
    // Clearing everything also leaves the name empty and the attributes 0, so the entry does not
    // look like a directory.
    memset(info, 0, sizeof(EFI_FILE_INFO) + 2);
    info->Size = sizeof(EFI_FILE_INFO) + 2;
    info->FileSize = huge->size;
    return EFI_SUCCESS;
}

TEST_F(FileUtilTest, FileReadRefusesOversizedFilesWithoutHalting) {
    // Members not set below stay null, so file_read may use only Open, Close, Read and GetInfo on
    // these files.
    HugeFile h{};
    huge = &h;
    h.file.Open = h.dir.Open = huge_open;
    h.file.Close = h.dir.Close = huge_close;
    h.file.Read = huge_read;
    h.file.GetInfo = huge_get_info;
    char *buf = (char *)0x1;

    h.size = 0x400000001ull;  // 16 GiB + 1
    EXPECT_EQ(file_read(&h.dir, u"x", &buf, NULL), EFI_BAD_BUFFER_SIZE);
    // The refusal comes after the file was opened to learn its size, so it has to be closed on
    // this path too.
    EXPECT_EQ(h.closes, h.opens);

    // 8 GiB that the pool cannot hold: the caller gets an error to skip the
    // file, the machine does not halt.
    fw.memory.fault = [](const fakefw::AllocationRequest &r) -> EFI_STATUS {
        // Only the huge buffer fails. Small requests, such as the one for the file information,
        // must still succeed or the test would end too early.
        return r.pool && r.size > (1ull << 30) ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    };
    h.size = 0x200000000ull;
    auto result = fakefw::catch_halt([&] { EXPECT_EQ(file_read(&h.dir, u"x", &buf, NULL), EFI_OUT_OF_RESOURCES); });
    EXPECT_FALSE(result.halted);
    // Nothing is read before there is a buffer to read into.
    EXPECT_EQ(h.reads, 0u);
    EXPECT_EQ(h.closes, h.opens);
    // Neither failure touched the output, which still has its first value.
    EXPECT_EQ(buf, (char *)0x1);
    EXPECT_EQ(log_message_count, 0u);
}

struct Keyed {
    int key;
    // The position in the unsorted array, which tells items with equal keys apart.
    int order;
};

// The arguments are the array's elements, the item pointers themselves, and not pointers to the
// elements as qsort would pass.
int compare_keyed(const void *a, const void *b) {
    int x = ((const Keyed *)a)->key, y = ((const Keyed *)b)->key;
    return x < y ? -1 : x > y ? 1 : 0;
}

// A global because the comparison function has no context argument.
unsigned compare_calls;
int counting_compare(const void *a, const void *b) {
    compare_calls++;
    return compare_keyed(a, b);
}

TEST_F(FileUtilTest, SortPointerArrayIsStable) {
    Keyed items[] = {{3, 0}, {1, 1}, {2, 2}, {1, 3}, {3, 4}, {0, 5}, {1, 6}};
    void *array[7];
    for (int i = 0; i < 7; i++) array[i] = &items[i];
    sort_pointer_array(array, 7, compare_keyed);
    // Key 0 is item 5, key 1 items 1, 3 and 6, key 2 item 2 and key 3 items 0 and 4. Items with
    // equal keys keep the order they had.
    const int want_order[] = {5, 1, 3, 6, 2, 0, 4};
    for (int i = 0; i < 7; i++) EXPECT_EQ(((Keyed *)array[i])->order, want_order[i]) << i;

    compare_calls = 0;
    // With fewer than two elements there is nothing to compare, and a NULL array is accepted when
    // its length is 0.
    sort_pointer_array(array, 1, counting_compare);
    sort_pointer_array(NULL, 0, counting_compare);
    EXPECT_EQ(compare_calls, 0u);

    EXPECT_HALT(sort_pointer_array(NULL, 2, counting_compare), "");
    assert_in_progress = false;
    EXPECT_HALT(sort_pointer_array(array, 2, NULL), "");
}

std::u16string extra_dir_of(const DevicePath &path) {
    CHAR16 *s = image_extra_dir_path(path.get());
    if (!s) return u"<NULL>";
    std::u16string copy(s);
    BS->FreePool(s);
    return copy;
}

TEST_F(FileUtilTest, ImageExtraDirPathRules) {
    // A plus sign, a number and optionally a dash and a second number are removed when a dot or
    // the end follows: kernel+3-1.efi becomes kernel.efi. The first plus sign of the whole path
    // decides. In a+1\kernel+2.efi it belongs to the directory and a backslash follows, so nothing
    // is removed; in k+1.2+3.efi only +1 goes. Both numbers must fit 64 bits, so ...615 is
    // accepted and ...616 is not. Slashes become backslashes, and runs of them become one.
    const struct {
        const char16_t *path, *want;
    } cases[] = {
        {u"\\EFI\\images\\kernel+3-1.efi", u"\\EFI\\images\\kernel.efi.extra.d"},
        {u"\\EFI\\images\\kernel+3.efi", u"\\EFI\\images\\kernel.efi.extra.d"},
        {u"\\EFI\\images\\kernel+x.efi", u"\\EFI\\images\\kernel+x.efi.extra.d"},
        {u"\\EFI\\a+1\\kernel+2.efi", u"\\EFI\\a+1\\kernel+2.efi.extra.d"},
        {u"\\EFI\\kernel+5", u"\\EFI\\kernel.extra.d"},
        {u"\\EFI\\kernel+5-0", u"\\EFI\\kernel.extra.d"},
        {u"\\EFI\\kernel+3-.efi", u"\\EFI\\kernel+3-.efi.extra.d"},
        {u"\\EFI\\kernel+-1.efi", u"\\EFI\\kernel+-1.efi.extra.d"},
        {u"\\EFI\\kernel+3x.efi", u"\\EFI\\kernel+3x.efi.extra.d"},
        {u"\\EFI\\kernel+.efi", u"\\EFI\\kernel+.efi.extra.d"},
        {u"\\EFI\\kernel+18446744073709551615.efi", u"\\EFI\\kernel.efi.extra.d"},
        {u"\\EFI\\kernel+18446744073709551616.efi", u"\\EFI\\kernel+18446744073709551616.efi.extra.d"},
        {u"\\EFI\\kernel+1-18446744073709551616.efi", u"\\EFI\\kernel+1-18446744073709551616.efi.extra.d"},
        {u"\\EFI\\k+1.2+3.efi", u"\\EFI\\k.2+3.efi.extra.d"},
        {u"/EFI/images/kernel.efi", u"\\EFI\\images\\kernel.efi.extra.d"},
        {u"\\EFI\\\\images//\\kernel.efi", u"\\EFI\\images\\kernel.efi.extra.d"},
        {u"\\EFI\\dir\\", u"\\EFI\\dir\\.extra.d"},
        {u"//", u"\\.extra.d"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(utf8(extra_dir_of(DevicePath().file_path(c.path))), utf8(c.want)) << utf8(c.path);
}

TEST_F(FileUtilTest, ImageExtraDirPathShapes) {
    // Several file path nodes are joined with one separator.
    EXPECT_EQ(extra_dir_of(DevicePath().file_path(u"\\EFI").file_path(u"Vostrel\\").file_path(u"\\uki+2.efi")),
              u"\\EFI\\Vostrel\\uki.efi.extra.d");
    // Any other node means this is not a plain file path.
    EFI_GUID guid = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(extra_dir_of(DevicePath().hard_drive(1, 2048, 4096, guid).file_path(u"\\EFI\\uki.efi")), u"<NULL>");
    EXPECT_EQ(extra_dir_of(
                  DevicePath().file_path(u"\\a").node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, NULL, 0)),
              u"<NULL>");
    // Only the end node: the built-in text is NULL.
    EXPECT_EQ(extra_dir_of(DevicePath()), u"<NULL>");
    // No file path at all gives NULL as well, not a halt.
    EXPECT_EQ(image_extra_dir_path(NULL), nullptr);
}

CHAR16 *EFIAPI empty_text(const EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, BOOLEAN) {
    CHAR16 *s = NULL;
    // The text comes from the pool because its receiver releases it with FreePool.
    BS->AllocatePool(EfiBootServicesData, sizeof(CHAR16), (void **)&s);
    s[0] = 0;
    return s;
}

TEST_F(FileUtilTest, ImageExtraDirPathOfAnEmptyFirmwareText) {
    static EFI_DEVICE_PATH_TO_TEXT_PROTOCOL to_text = {NULL, empty_text};
    // The installed converter replaces the built-in text, which would have been NULL for this
    // path.
    fw.install_protocol(nullptr, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, &to_text);
    // An empty text is not the same as no text: the suffix is added to it and a path comes back.
    EXPECT_EQ(extra_dir_of(DevicePath()), u".extra.d");
}

TEST_F(FileUtilTest, ImageExtraDirPathStopsAtAMalformedNode) {
    // A file path node whose length (2) is below the node header: a walk that
    // trusted it would never advance.
    UINT8 bytes[] = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2, 0, 'a', 0, 0, 0, 0x7F, 0xFF, 4, 0};
    // The very first node is malformed, so there is no text before it to keep, and the result is
    // NULL.
    EXPECT_EQ(image_extra_dir_path((const EFI_DEVICE_PATH_PROTOCOL *)bytes), nullptr);
    // With length 0 the next node would be the same node again, and the walk would never end.
    UINT8 zero[] = {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 0, 0, 0x7F, 0xFF, 4, 0};
    EXPECT_EQ(image_extra_dir_path((const EFI_DEVICE_PATH_PROTOCOL *)zero), nullptr);
    // The step itself returns NULL for a length below the 4-byte header, so every loop over nodes
    // has to check for NULL as well as for the end node.
    EXPECT_EQ(device_path_next_node((const EFI_DEVICE_PATH_PROTOCOL *)zero), nullptr);
}

}  // namespace

// The in-memory file system: path rules, directory reads, the
// EFI_BUFFER_TOO_SMALL protocol, short reads and writes.
#include <gtest/gtest.h>

#include <cstring>

#include "fakefw/fakefw.h"

using namespace fakefw;

namespace {

// Exercises the in-memory file system through the same protocol calls a boot program makes. Each
// test builds a Volume, which fills a small directory tree and opens its root; the test closes the
// root and whatever it opened itself. Faults set on a path shorten or fail later calls on it, even
// through a handle already open, and the volume's records of operations, reads and open handles
// are checked afterwards.
struct Volume {
    FakeFirmware fw;
    // A reference into fw, so fw has to be declared first: members are initialised in declaration
    // order.
    FakeVolume &volume = fw.add_volume(DevicePath().pci(1, 0));
    EFI_FILE_PROTOCOL *root = nullptr;
    Volume() {
        volume.add_file("/loader/random-seed", Bytes(64, 0x5A));
        // The setup helpers take either separator, unlike Open, which knows only the backslash.
        volume.add_file("\\EFI\\Vostrel\\a.efi", "image");
        volume.add_dir("/loader/credentials");
        void *fs = nullptr;
        // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
        // constructor doesn't allow.
        EXPECT_EQ(fw.bs->HandleProtocol(volume.handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs), EFI_SUCCESS);
        auto *sfs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(fs);
        EXPECT_EQ(sfs->OpenVolume(sfs, &root), EFI_SUCCESS);
    }
};

TEST(FakeFiles, OpenFollowsFatPathRules) {
    Volume v;
    struct Case {
        const char16_t *path;
        EFI_STATUS status;
    } cases[] = {
        {u"\\loader\\random-seed", EFI_SUCCESS},
        {u"LOADER\\Random-Seed", EFI_SUCCESS},        // case-insensitive, relative to the root
        {u"\\\\loader\\\\random-seed", EFI_SUCCESS},  // doubled separators
        {u"\\loader\\credentials\\..\\random-seed", EFI_SUCCESS},
        {u"/loader/random-seed", EFI_NOT_FOUND},  // '/' is no separator
        {u"\\loader\\missing", EFI_NOT_FOUND},
        {u"\\missing\\random-seed", EFI_NOT_FOUND},
        // What OVMF's FAT driver refuses: an empty name, and a trailing
        // separator (a directory asked for) on a file.
        {u"", EFI_INVALID_PARAMETER},
        {u"\\loader\\random-seed\\", EFI_NOT_FOUND},
        {u"\\loader\\credentials\\", EFI_SUCCESS},
        {u"\\", EFI_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(narrow(c.path));
        // Null again on each pass, so the Close below runs only for a file this case opened.
        EFI_FILE_PROTOCOL *f = nullptr;
        EXPECT_EQ(v.root->Open(v.root, &f, c.path, EFI_FILE_MODE_READ, 0), c.status);
        if (f) f->Close(f);
    }
    v.root->Close(v.root);
    // Catches a handle that a refused Open might have left behind.
    EXPECT_EQ(v.volume.open_handles(), 0u);
}

TEST(FakeFiles, DirectoryReadsOneEntryPerCall) {
    Volume v;
    v.volume.add_file("/loader/credentials/a-rather-long-credential-name.cred", "secret");
    EFI_FILE_PROTOCOL *dir = nullptr;
    ASSERT_EQ(v.root->Open(v.root, &dir, u"\\loader\\credentials", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    std::vector<std::u16string> names;
    for (;;) {
        // Room for the 80 bytes before the name and five UTF-16 units: "." and ".." fit with their
        // NULs, the long name doesn't.
        UINT8 small[90];
        UINTN size = sizeof small;
        EFI_STATUS status = dir->Read(dir, &size, small);
        if (status == EFI_BUFFER_TOO_SMALL) {
            // sizeof counts the NUL, so the size asked for is 80 + 2 x 35 = 150 bytes.
            EXPECT_EQ(size, 80u + 2 * (sizeof "a-rather-long-credential-name.cred"));
            std::vector<UINT8> big(size);
            // The refused read did not move on to the next entry; this one returns the entry that
            // didn't fit.
            ASSERT_EQ(dir->Read(dir, &size, big.data()), EFI_SUCCESS);
            auto *info = reinterpret_cast<EFI_FILE_INFO *>(big.data());
            EXPECT_EQ(info->FileSize, 6u);
            EXPECT_EQ(info->Size, size);
            names.push_back(info->FileName);
            continue;
        }
        ASSERT_EQ(status, EFI_SUCCESS);
        // Success with size 0 marks the end of the directory.
        if (size == 0) break;
        auto *info = reinterpret_cast<EFI_FILE_INFO *>(small);
        EXPECT_TRUE(info->Attribute & EFI_FILE_DIRECTORY);
        names.push_back(info->FileName);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"a-rather-long-credential-name.cred"}));
    // Its own information gives the clusters it occupies as its size, as the
    // FAT driver does, though a read gives entries.
    UINT8 info_buffer[200];
    UINTN info_size = sizeof info_buffer;
    ASSERT_EQ(dir->GetInfo(dir, &EFI_FILE_INFO_ID, &info_size, info_buffer), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<EFI_FILE_INFO *>(info_buffer)->FileSize, 4096u);
    dir->Close(dir);
    v.root->Close(v.root);
}

TEST(FakeFiles, ShortReadsAndFilesEndingEarly) {
    Volume v;
    // Caps what a single read delivers; the call still succeeds, and only size tells.
    v.volume.faults("/loader/random-seed").max_read = 10;
    EFI_FILE_PROTOCOL *f = nullptr;
    ASSERT_EQ(v.root->Open(v.root, &f, u"\\loader\\random-seed", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    UINT8 buffer[128];
    UINTN size = sizeof buffer;
    ASSERT_EQ(f->Read(f, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(size, 10u);
    UINT64 position = 0;
    ASSERT_EQ(f->GetPosition(f, &position), EFI_SUCCESS);
    // The position moves by the bytes delivered, not by the 128 asked for.
    EXPECT_EQ(position, 10u);

    // Drops the cap of 10 first, which would otherwise still limit the next read.
    v.volume.faults("/loader/random-seed") = FileFaults{};
    v.volume.faults("/loader/random-seed").readable_size = 40;
    size = sizeof buffer;
    ASSERT_EQ(f->Read(f, &size, buffer), EFI_SUCCESS);
    // The data now ends at byte 40 and the position is 10, which leaves 30.
    EXPECT_EQ(size, 30u);
    size = sizeof buffer;
    ASSERT_EQ(f->Read(f, &size, buffer), EFI_SUCCESS);
    EXPECT_EQ(size, 0u);
    // GetInfo still reports the full size.
    UINT8 info_buffer[200];
    size = 10;
    // Fails on purpose: it puts the needed size into size, which the next call then uses.
    ASSERT_EQ(f->GetInfo(f, &EFI_FILE_INFO_ID, &size, info_buffer), EFI_BUFFER_TOO_SMALL);
    ASSERT_EQ(f->GetInfo(f, &EFI_FILE_INFO_ID, &size, info_buffer), EFI_SUCCESS);
    EXPECT_EQ(reinterpret_cast<EFI_FILE_INFO *>(info_buffer)->FileSize, 64u);

    v.volume.faults("/loader/random-seed").read = EFI_DEVICE_ERROR;
    size = sizeof buffer;
    EXPECT_EQ(f->Read(f, &size, buffer), EFI_DEVICE_ERROR);
    // The reads of 10, 30 and 0 bytes and the failed one; a failure counts as well.
    EXPECT_EQ(v.volume.stats("/loader/random-seed").reads, 4u);
    f->Close(f);
    v.root->Close(v.root);
}

TEST(FakeFiles, WritesInPlaceAndRespectsModes) {
    Volume v;
    EFI_FILE_PROTOCOL *f = nullptr;
    ASSERT_EQ(v.root->Open(v.root, &f, u"\\loader\\random-seed", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    UINTN size = 4;
    // The mode given to Open decides, not the file: the same write succeeds below on a handle
    // opened for writing.
    EXPECT_EQ(f->Write(f, &size, "abcd"), EFI_ACCESS_DENIED);
    f->Close(f);

    ASSERT_EQ(v.root->Open(v.root, &f, u"\\loader\\random-seed", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
              EFI_SUCCESS);
    ASSERT_EQ(f->SetPosition(f, 32), EFI_SUCCESS);
    size = 4;
    ASSERT_EQ(f->Write(f, &size, "abcd"), EFI_SUCCESS);
    EXPECT_EQ(f->Flush(f), EFI_SUCCESS);
    Bytes data = v.volume.contents("/loader/random-seed");
    // Writing at 32 replaces bytes 32 to 35 only. The file neither grows nor is cut off, and byte
    // 36 keeps its old value.
    ASSERT_EQ(data.size(), 64u);
    EXPECT_EQ(memcmp(&data[32], "abcd", 4), 0);
    EXPECT_EQ(data[36], 0x5A);
    v.volume.faults("/loader/random-seed").max_write = 2;
    size = 4;
    ASSERT_EQ(f->Write(f, &size, "wxyz"), EFI_SUCCESS);
    // A short write is reported as success, so a caller has to compare size with what it asked
    // for.
    EXPECT_EQ(size, 2u);
    f->Close(f);
    std::vector<FileOp::Kind> kinds;
    for (auto &op : v.volume.ops)
        if (op.path == u"\\loader\\random-seed") kinds.push_back(op.kind);
    // The first Write is the denied one: operations are recorded even when they fail.
    EXPECT_EQ(kinds,
              (std::vector<FileOp::Kind>{FileOp::Open, FileOp::Write, FileOp::Close, FileOp::Open, FileOp::SetPosition,
                                         FileOp::Write, FileOp::Flush, FileOp::Write, FileOp::Close}));

    EFI_FILE_PROTOCOL *created = nullptr;
    ASSERT_EQ(v.root->Open(v.root, &created, u"\\loader\\new",
                           EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0),
              EFI_SUCCESS);
    created->Close(created);
    EXPECT_TRUE(v.volume.exists("/loader/new"));
    v.volume.read_only = true;
    // Opening for writing is refused at once, before any write, and yields no handle, as the count
    // of 0 below confirms.
    EXPECT_EQ(v.root->Open(v.root, &f, u"\\loader\\random-seed", EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0),
              EFI_WRITE_PROTECTED);
    v.root->Close(v.root);
    EXPECT_EQ(v.volume.open_handles(), 0u);
}

TEST(FakeFiles, UseAfterCloseIsMisuse) {
    Volume v;
    // The test makes the mistake deliberately and wants to read the record of it afterwards.
    v.fw.strict = false;
    v.root->Close(v.root);
    UINTN size = 0;
    // The call goes through the closed handle's own function pointer, so the simulation has to
    // keep a closed file's memory alive.
    EXPECT_EQ(v.root->Read(v.root, &size, nullptr), EFI_INVALID_PARAMETER);
    // The Close itself was proper; only the Read after it counts.
    EXPECT_EQ(v.fw.misuse.size(), 1u);
}

}  // namespace

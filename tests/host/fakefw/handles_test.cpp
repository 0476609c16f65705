// The handle database: the variadic install/uninstall pair, device-path
// prefix lookup and configuration tables, called through the service table
// with the UEFI calling convention as the code under test calls them.
#include <gtest/gtest.h>

#include "fakefw/fakefw.h"

using namespace fakefw;

namespace {

// Drives the boot services that manage handles, protocols and configuration tables, and compares
// their results with the fake's own view through calls such as protocol_on, handle_count and
// config_table. Each test builds its own FakeFirmware, so nothing installed in one is seen by
// another. Many interfaces are just addresses of local integers, since only the pointers are
// stored and compared. Buffers that a service returns come from the pool and are freed by the
// test, which two tests confirm with leak_report.
constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
// The three GUIDs differ only in their last byte, so a comparison that stopped short would mix
// them up.
constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr EFI_GUID kGuidC = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 10}};

TEST(FakeHandles, InstallAndUninstallMultipleReadAllPairs) {
    FakeFirmware fw;
    int a, b, c;
    DevicePath path = initrd_media_path();
    EFI_HANDLE h = nullptr;
    // Four pairs and the closing nullptr are needed here: under the x64 UEFI calling convention
    // only the first four arguments travel in registers, so the later pairs have to be fetched
    // from the stack. The null handle asks for a new one, which is stored in h.
    ASSERT_EQ(fw.bs->InstallMultipleProtocolInterfaces(&h, &kGuidA, &a, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.get(),
                                                       &kGuidB, &b, &kGuidC, &c, nullptr),
              EFI_SUCCESS);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(fw.protocol_on(h, kGuidA), &a);
    EXPECT_EQ(fw.protocol_on(h, kGuidB), &b);
    EXPECT_EQ(fw.protocol_on(h, kGuidC), &c);

    // The same device path on a second handle is refused, and nothing of
    // that call stays installed.
    EFI_HANDLE h2 = nullptr;
    // kGuidA comes first in the next call and is acceptable by itself, so an unchanged count shows
    // that the new handle was dropped again when the second pair failed.
    size_t handles = fw.handle_count();
    EXPECT_EQ(
        fw.bs->InstallMultipleProtocolInterfaces(&h2, &kGuidA, &a, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.get(), nullptr),
        EFI_ALREADY_STARTED);
    EXPECT_EQ(h2, nullptr);
    EXPECT_EQ(fw.handle_count(), handles);

    // A pair that cannot be installed rolls back the pairs before it.
    int d;
    // kGuidA is already on h, which makes the second pair fail after LoadFile2 went on; that one
    // must come off again.
    EXPECT_EQ(fw.bs->InstallMultipleProtocolInterfaces(&h, &EFI_LOAD_FILE2_PROTOCOL_GUID, &d, &kGuidA, &d, nullptr),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(fw.protocol_on(h, EFI_LOAD_FILE2_PROTOCOL_GUID), nullptr);

    // Uninstall is all or nothing: a wrong interface leaves everything.
    EXPECT_EQ(fw.bs->UninstallMultipleProtocolInterfaces(h, &kGuidA, &a, &kGuidB, &c, nullptr), EFI_INVALID_PARAMETER);
    // The pair for kGuidA was correct and came before the wrong one, yet it must still be
    // installed.
    EXPECT_EQ(fw.protocol_on(h, kGuidA), &a);
    EXPECT_EQ(fw.bs->UninstallMultipleProtocolInterfaces(h, &kGuidA, &a, &EFI_DEVICE_PATH_PROTOCOL_GUID, path.get(),
                                                         &kGuidB, &b, nullptr),
              EFI_SUCCESS);
    // kGuidC was not in the list, and it keeps the handle alive until the next call.
    EXPECT_EQ(fw.protocol_on(h, kGuidC), &c);
    EXPECT_EQ(fw.bs->UninstallMultipleProtocolInterfaces(h, &kGuidC, &c, nullptr), EFI_SUCCESS);
    // The last protocol gone, the handle is gone.
    EXPECT_FALSE(fw.handle_exists(h));
    void *out = nullptr;
    // A handle that no longer exists is an invalid parameter, not a protocol that was not found.
    EXPECT_EQ(fw.bs->HandleProtocol(h, &kGuidC, &out), EFI_INVALID_PARAMETER);
}

TEST(FakeHandles, LocateDevicePathTakesTheLongestPrefix) {
    FakeFirmware fw;
    DevicePath root = DevicePath().acpi(0x0A0341D0, 0);
    DevicePath controller = DevicePath(root).pci(3, 0);
    EFI_GUID esp = {0xc12a7328, 0xf81f, 0x11d2, {0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}};
    DevicePath partition = DevicePath(controller).hard_drive(1, 2048, 4096, esp);
    // This path gets no handle of its own, so a lookup for it can only fall back to the root.
    DevicePath other_controller = DevicePath(root).pci(4, 0);
    int block_io;
    EFI_HANDLE root_h = fw.add_device_handle(root);
    EFI_HANDLE controller_h = fw.add_device_handle(controller);
    EFI_HANDLE partition_h = fw.add_device_handle(partition);
    // Block I/O goes on the controller and the root but not on the partition, so the longest
    // matching path is not always the right answer: the handle must also carry the protocol. One
    // dummy serves both because the test compares handles.
    fw.install_protocol(controller_h, EFI_BLOCK_IO_PROTOCOL_GUID, &block_io);
    fw.install_protocol(root_h, EFI_BLOCK_IO_PROTOCOL_GUID, &block_io);

    // One node longer than the partition's path, so no handle matches it in full.
    DevicePath query = DevicePath(partition).file_path(u"\\EFI\\BOOT\\BOOTX64.EFI");
    struct Case {
        const char *name;
        const EFI_GUID *protocol;
        const DevicePath *path;
        EFI_STATUS status;
        EFI_HANDLE handle;
        size_t consumed;  // bytes of the query the handle's path covers
    } cases[] = {
        {"any device path: the partition", &EFI_DEVICE_PATH_PROTOCOL_GUID, &query, EFI_SUCCESS, partition_h,
         partition.size() - 4},
        {"block I/O: the controller, not the root", &EFI_BLOCK_IO_PROTOCOL_GUID, &query, EFI_SUCCESS, controller_h,
         controller.size() - 4},
        {"a sibling controller matches only the root", &EFI_BLOCK_IO_PROTOCOL_GUID, &other_controller, EFI_SUCCESS,
         root_h, root.size() - 4},
        {"no handle with the protocol", &EFI_LOAD_FILE2_PROTOCOL_GUID, &query, EFI_NOT_FOUND, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DevicePath copy = *c.path;
        EFI_DEVICE_PATH_PROTOCOL *p = copy.get();
        EFI_HANDLE found = nullptr;
        EXPECT_EQ(fw.bs->LocateDevicePath(c.protocol, &p, &found), c.status);
        EXPECT_EQ(found, c.handle);
        // A match moves p past the nodes the handle covers. DevicePath::size() includes the 4-byte
        // end node, which is not part of the prefix, hence the - 4 in the table. Without a match p
        // stays at the start, giving 0.
        EXPECT_EQ(reinterpret_cast<UINT8 *>(p) - reinterpret_cast<UINT8 *>(copy.get()), (long)c.consumed);
    }

    // The initrd media path is found exactly, leaving only the end node.
    FakeInitrdLoadFile2 &lf = fw.install_initrd_load_file2(bytes_of("initrd"));
    DevicePath initrd = initrd_media_path();
    EFI_DEVICE_PATH_PROTOCOL *p = initrd.get();
    EFI_HANDLE found = nullptr;
    ASSERT_EQ(fw.bs->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &p, &found), EFI_SUCCESS);
    EXPECT_EQ(found, lf.handle);
    EXPECT_TRUE(device_path_is_end(p));
}

TEST(FakeHandles, LocateHandleBufferAndProtocolsPerHandleUseThePool) {
    FakeFirmware fw;
    int x, y;
    // A null handle makes a new one, so h1 and h2 are distinct although both carry kGuidA.
    EFI_HANDLE h1 = fw.install_protocol(nullptr, kGuidA, &x);
    EFI_HANDLE h2 = fw.install_protocol(nullptr, kGuidA, &y);
    fw.install_protocol(h2, kGuidB, &y);
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    ASSERT_EQ(fw.bs->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, &handles), EFI_SUCCESS);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(handles[0], h1);
    EXPECT_EQ(handles[1], h2);
    // The handle array is a single allocation, so one FreePool releases it.
    EXPECT_EQ(fw.memory.live_pool_count(), 1u);
    fw.bs->FreePool(handles);
    EXPECT_EQ(fw.bs->LocateHandleBuffer(ByProtocol, &kGuidC, nullptr, &count, &handles), EFI_NOT_FOUND);

    EFI_GUID **guids = nullptr;
    ASSERT_EQ(fw.bs->ProtocolsPerHandle(h2, &guids, &count), EFI_SUCCESS);
    ASSERT_EQ(count, 2u);
    // GUIDs come in the order of installation: kGuidA at 0, kGuidB at 1. Only the array is freed
    // afterwards, not the GUIDs it points to.
    EXPECT_TRUE(efi_guid_equal(*guids[1], kGuidB));
    fw.bs->FreePool(guids);

    void *found = nullptr;
    EXPECT_EQ(fw.bs->LocateProtocol(&kGuidB, nullptr, &found), EFI_SUCCESS);
    EXPECT_EQ(found, &y);
    EXPECT_EQ(fw.bs->OpenProtocol(h1, &kGuidA, &found, fw.image_handle, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_SUCCESS);
    EXPECT_EQ(found, &x);
    EXPECT_EQ(fw.bs->CloseProtocol(h1, &kGuidA, fw.image_handle, nullptr), EFI_SUCCESS);
    // The OpenProtocol above left one open record for this agent; the first close used it up.
    EXPECT_EQ(fw.bs->CloseProtocol(h1, &kGuidA, fw.image_handle, nullptr), EFI_NOT_FOUND);
    EXPECT_EQ(fw.memory.leak_report(), "");
}

TEST(FakeHandles, ConfigurationTablesAddReplaceDelete) {
    FakeFirmware fw;
    // The count is compared with its starting value, so tables the fake sets up itself do not
    // matter.
    size_t base = fw.st->NumberOfTableEntries;
    int t1, t2;
    ASSERT_EQ(fw.bs->InstallConfigurationTable(&kGuidA, &t1), EFI_SUCCESS);
    EXPECT_EQ(fw.st->NumberOfTableEntries, base + 1);
    // The same GUID again replaces the pointer in place, so the count stays at base + 1.
    ASSERT_EQ(fw.bs->InstallConfigurationTable(&kGuidA, &t2), EFI_SUCCESS);
    EXPECT_EQ(fw.st->NumberOfTableEntries, base + 1);
    EXPECT_EQ(fw.config_table(kGuidA), &t2);
    bool listed = false;
    // Searches the system table itself, because code under test reads that array and not the
    // fake's config_table.
    for (UINTN i = 0; i < fw.st->NumberOfTableEntries; i++)
        if (efi_guid_equal(fw.st->ConfigurationTable[i].VendorGuid, kGuidA))
            listed = fw.st->ConfigurationTable[i].VendorTable == &t2;
    EXPECT_TRUE(listed);
    ASSERT_EQ(fw.bs->InstallConfigurationTable(&kGuidA, nullptr), EFI_SUCCESS);
    EXPECT_EQ(fw.config_table(kGuidA), nullptr);
    EXPECT_EQ(fw.st->NumberOfTableEntries, base);
    // A null table deletes the entry, and deleting it a second time is an error.
    EXPECT_EQ(fw.bs->InstallConfigurationTable(&kGuidA, nullptr), EFI_NOT_FOUND);
}

TEST(FakeHandles, DevicePathTextRoundTrip) {
    FakeFirmware fw;
    fw.install_device_path_text();
    void *p = nullptr;
    ASSERT_EQ(fw.bs->LocateProtocol(&EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, nullptr, &p), EFI_SUCCESS);
    auto *to_text = static_cast<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *>(p);
    ASSERT_EQ(fw.bs->LocateProtocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, nullptr, &p), EFI_SUCCESS);
    auto *from_text = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *>(p);

    DevicePath path = DevicePath().pci(1, 2).file_path(u"\\loader\\addons").file_path(u"a.efi");
    CHAR16 *text = to_text->ConvertDevicePathToText(path.get(), 0, 0);
    ASSERT_NE(text, nullptr);
    // The PCI node takes the generic form of type, subtype and data in hex: type 1, subtype 1,
    // then the bytes 02 and 01, function before device. File path nodes appear as plain text, and
    // "/" separates the nodes.
    EXPECT_EQ(std::u16string(text), u"Path(1,1,0201)/\\loader\\addons/a.efi");
    EFI_DEVICE_PATH_PROTOCOL *back = from_text->ConvertTextToDevicePath(text);
    EXPECT_TRUE(device_path_equal(back, path.get()));
    fw.bs->FreePool(text);
    fw.bs->FreePool(back);

    // A path of nothing but the end node still gives an allocated, empty string that has to be
    // freed.
    CHAR16 *empty = to_text->ConvertDevicePathToText(DevicePath().get(), 0, 0);
    EXPECT_EQ(std::u16string(empty), u"");
    fw.bs->FreePool(empty);
    EXPECT_EQ(fw.memory.leak_report(), "");
}

}  // namespace

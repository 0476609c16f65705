// Device-path text without the firmware's converter, node replacement and
// the walk over malformed nodes.
#include "boot/device-path-util.h"
#include "stub-test.h"
#include "utf16-text.h"

namespace {

using fakefw::DevicePath;

class DevicePathTest : public StubTest {};

std::u16string text_of(const DevicePath &path) {
    // The start value is neither NULL nor a usable pointer, so a result of <NULL> proves that
    // device_path_to_str wrote NULL itself and still reported success.
    CHAR16 *s = (CHAR16 *)0x1;
    EXPECT_EQ(device_path_to_str(path.get(), &s), EFI_SUCCESS);
    if (!s) return u"<NULL>";
    std::u16string copy(s);
    // The text is a pool block that belongs to the caller, so it is copied into the string and
    // then given back.
    BS->FreePool(s);
    return copy;
}

TEST_F(DevicePathTest, BuiltInTextForm) {
    EFI_GUID guid = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00}};
    DevicePath hd_file = DevicePath().hard_drive(1, 2048, 4096, guid).file_path(u"\\EFI\\uki.efi");

    // The hard-drive node's 38 data bytes, as the node holds them.
    const UINT8 *node = hd_file.bytes().data();
    // 42 is the 4-byte node header plus the 38 data bytes; the loop below starts at 4 to leave the
    // header out.
    ASSERT_EQ(device_path_node_length((const EFI_DEVICE_PATH_PROTOCOL *)node), 42u);
    std::string hex;
    for (int i = 4; i < 42; i++) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[node[i] >> 4];
        hex += digits[node[i] & 0xF];
    }
    // A node without a form of its own becomes Path(type,subtype,data in hex). The doubled
    // backslash is the separator followed by the one that the file path itself starts with; the
    // two are not merged.
    EXPECT_EQ(utf8(text_of(hd_file)), "Path(4,1," + hex + ")\\\\EFI\\uki.efi");

    EXPECT_EQ(text_of(DevicePath().file_path(u"\\EFI").file_path(u"uki.efi")), u"\\EFI\\uki.efi");
    // A node with no data drops the third field together with its comma. The PCI node stores the
    // function byte before the device byte, so device 2, function 1 reads 0102.
    EXPECT_EQ(text_of(DevicePath().node(3, 5, NULL, 0).pci(2, 1)), u"Path(3,5)/Path(1,1,0102)");
    // An end-of-instance node does not end the walk. It adds a comma, with a backslash separator
    // in front of it and another before the next file path.
    EXPECT_EQ(text_of(DevicePath()
                          .file_path(u"a")
                          .node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, NULL, 0)
                          .file_path(u"b")),
              u"a\\,\\b");
    EXPECT_EQ(text_of(DevicePath()), u"<NULL>");
}

TEST_F(DevicePathTest, BuiltInTextStopsAtAMalformedNode) {
    UINT8 bytes[] = {MEDIA_DEVICE_PATH,
                     MEDIA_FILEPATH_DP,
                     8,
                     0,
                     'a',
                     0,
                     0,
                     0,  // "a"
                     3,
                     5,
                     1,
                     0,  // length 1
                     0x7F,
                     0xFF,
                     4,
                     0};
    CHAR16 *s = NULL;
    EXPECT_EQ(device_path_to_str((const EFI_DEVICE_PATH_PROTOCOL *)bytes, &s), EFI_SUCCESS);
    EXPECT_EQ(take_string(s), u"a");
}

// Stands for a converter that runs out of memory, for which NULL is the only signal.
CHAR16 *EFIAPI failing_text(const EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, BOOLEAN) { return NULL; }

TEST_F(DevicePathTest, FirmwareConverterFailureIsOutOfResources) {
    static EFI_DEVICE_PATH_TO_TEXT_PROTOCOL to_text = {NULL, failing_text};
    fw.install_protocol(nullptr, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, &to_text);
    CHAR16 *s = NULL;
    // Once a converter is installed its NULL is an error; the built-in text is not used as a
    // second try.
    EXPECT_EQ(device_path_to_str(DevicePath().file_path(u"\\x").get(), &s), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(s, nullptr);
}

TEST_F(DevicePathTest, ReplaceNode) {
    DevicePath path = DevicePath().pci(1, 0).acpi(0x0A0341D0, 0).file_path(u"\\k");
    const UINT8 *base = path.bytes().data();
    const EFI_DEVICE_PATH_PROTOCOL *a = path.get();
    const EFI_DEVICE_PATH_PROTOCOL *b = device_path_next_node(a);
    ASSERT_NE(b, nullptr);

    // With NULL as the new node the result is the part before b and an end node. Each call returns
    // a new pool block that the caller frees.
    EFI_DEVICE_PATH_PROTOCOL *cut = device_path_replace_node(path.get(), b, NULL);
    EXPECT_EQ(DevicePath::copy_of(cut), DevicePath().pci(1, 0));
    BS->FreePool(cut);

    DevicePath replacement = DevicePath().file_path(u"\\replacement");
    // Everything from b on is dropped, not just b: the ACPI node and the file path after it are
    // both gone from the result.
    EFI_DEVICE_PATH_PROTOCOL *swapped = device_path_replace_node(path.get(), b, replacement.get());
    EXPECT_EQ(DevicePath::copy_of(swapped), DevicePath().pci(1, 0).file_path(u"\\replacement"));
    auto live = fw.memory.live_pool();
    ASSERT_EQ(live.size(), 1u);
    // The block is exactly as long as needed: 6 bytes of PCI node before b, 30 of replacement and
    // 4 of end node make 40. It is the single live block because cut was freed above.
    EXPECT_EQ(live[0].size, (size_t)((const UINT8 *)b - base) + device_path_node_length(replacement.get()) + 4);
    BS->FreePool(swapped);

    // At the first node: just the replacement and the end.
    EFI_DEVICE_PATH_PROTOCOL *first = device_path_replace_node(path.get(), a, replacement.get());
    EXPECT_EQ(DevicePath::copy_of(first), replacement);
    BS->FreePool(first);

    EXPECT_HALT(device_path_replace_node(NULL, b, NULL), "");
}

}  // namespace

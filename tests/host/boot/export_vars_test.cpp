// Boot-loader-interface variables, the variable helpers and the partition
// GUID lookup, against the fake variable store.
#include <string>

#include "boot/efivars.h"
#include "boot/export-vars.h"
#include "boot/part-discovery.h"
#include "byte-strings.h"
#include "efi/guids.h"
#include "fakefw/device-path.h"
#include "stub-test.h"

using fakefw::DevicePath;

namespace {

// Signature bytes of a GPT partition entry: 0x12345678-0x9abc-0xdef0, then
// 01 23 45 67 89 ab cd ef.
const EFI_GUID PART = {0x12345678, 0x9abc, 0xdef0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}};
// The first three fields print as numbers and the last eight bytes in stored order, split after
// the second, with upper-case digits throughout.
const char16_t PART_TEXT[] = u"12345678-9ABC-DEF0-0123-456789ABCDEF";

class ExportVarsTest : public StubTest {
  protected:
    // Gives the image both of its sources: the partition GUID is found through DeviceHandle and
    // the image identifier comes from the file path. A test that skips this call gets neither
    // variable.
    void boot_from_gpt() {
        fw.loaded_image.DeviceHandle = fw.add_device_handle(DevicePath().pci(1, 0).hard_drive(1, 2048, 65536, PART));
        fw.set_image_file_path(DevicePath().file_path(u"\\EFI\\Vostrel\\uki.efi"));
    }

    const fakefw::Variable *var(std::u16string_view name) { return fw.variable(name, LOADER_VARIABLE_GUID); }

    // Text value with its NUL and the stub's attributes.
    void expect_text(std::u16string_view name, std::u16string_view value) {
        // Names the variable in a failure message, since the failing line is in this helper and
        // not in the test.
        SCOPED_TRACE(fakefw::narrow(name));
        const fakefw::Variable *v = var(name);
        ASSERT_NE(v, nullptr);
        // 6 is boot-service access (2) plus runtime access (4). The non-volatile bit (1) is clear,
        // so the values do not outlive a reset.
        EXPECT_EQ(v->attributes, 6u);
        EXPECT_EQ(v->data, u16z(value));
    }
};

TEST_F(ExportVarsTest, CommonVariables) {
    boot_from_gpt();
    // The major version is in the upper 16 bits and the minor in the lower 16, so this is 2.70.
    // The two revisions feed different variables: this one LoaderFirmwareInfo, the table header's
    // LoaderFirmwareType.
    fw.st->FirmwareRevision = (2u << 16) | 70;
    fw.st->Hdr.Revision = (2u << 16) | 70;
    export_common_variables(&fw.loaded_image);

    expect_text(u"LoaderDevicePartUUID", PART_TEXT);
    expect_text(u"LoaderImageIdentifier", u"\\EFI\\Vostrel\\uki.efi");
    expect_text(u"LoaderFirmwareInfo", u"FakeFW 2.70");
    expect_text(u"LoaderFirmwareType", u"UEFI 2.70");
    // The common export leaves the stub's own variables to export_stub_variables.
    EXPECT_EQ(var(u"StubInfo"), nullptr);
}

TEST_F(ExportVarsTest, FirmwareRevisionText) {
    // The minor number is padded to two digits but not cut to them: 0 gives 1.00, 5 gives 2.05 and
    // 100 gives 2.100. The last row has both halves at their 16-bit maximum.
    struct {
        UINT32 revision;
        const char16_t *version;
    } cases[] = {{(1u << 16) | 0, u"1.00"},
                 {(2u << 16) | 5, u"2.05"},
                 {(2u << 16) | 100, u"2.100"},
                 {(0xFFFFu << 16) | 0xFFFF, u"65535.65535"}};
    for (auto &c : cases) {
        // Without this the second round would still find the text of the first, because Loader
        // variables that exist are not overwritten.
        fw.variables.clear();
        fw.st->FirmwareRevision = c.revision;
        fw.st->Hdr.Revision = c.revision;
        export_common_variables(&fw.loaded_image);
        expect_text(u"LoaderFirmwareInfo", u"FakeFW " + std::u16string(c.version));
        expect_text(u"LoaderFirmwareType", u"UEFI " + std::u16string(c.version));
    }
}

TEST_F(ExportVarsTest, LoaderValuesAlreadySetAreKeptStubValuesAreNot) {
    boot_from_gpt();
    // The order matters: the loop below takes the first four as the Loader names that must
    // survive, and the two Stub names after them must be replaced.
    const char16_t *names[] = {u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"LoaderFirmwareInfo",
                               u"LoaderFirmwareType",   u"StubDevicePartUUID",    u"StubImageIdentifier"};
    // Same attributes as the stub's, so that only the stub's choice keeps them.
    for (const char16_t *name : names) fw.set_variable_string(name, LOADER_VARIABLE_GUID, u"from the loader");
    export_common_variables(&fw.loaded_image);
    export_stub_variables(&fw.loaded_image, 0);

    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(fakefw::narrow(names[i]));
        EXPECT_EQ(fw.variable_string(names[i], LOADER_VARIABLE_GUID), u"from the loader");
    }
    expect_text(u"StubDevicePartUUID", PART_TEXT);
    expect_text(u"StubImageIdentifier", u"\\EFI\\Vostrel\\uki.efi");
}

TEST_F(ExportVarsTest, UnreadableLoaderVariableCountsAsAbsent) {
    boot_from_gpt();
    fw.set_variable_string(u"LoaderFirmwareType", LOADER_VARIABLE_GUID, u"set");
    // The variable exists but reading it fails. Any content it may have cannot be relied on, so
    // the export writes its own value over it.
    fw.get_variable_faults[u"LoaderFirmwareType"] = EFI_DEVICE_ERROR;
    export_common_variables(&fw.loaded_image);
    fw.get_variable_faults.clear();
    // Only the change is checked here; the exact text is covered by the tests above.
    EXPECT_NE(fw.variable_string(u"LoaderFirmwareType", LOADER_VARIABLE_GUID), u"set");
}

TEST_F(ExportVarsTest, StubVariables) {
    boot_from_gpt();
    export_stub_variables(&fw.loaded_image, 0);

    expect_text(u"StubInfo", u"vostrel-stub 1");
    expect_text(u"StubProfile", u"0");
    expect_text(u"StubDevicePartUUID", PART_TEXT);
    expect_text(u"StubImageIdentifier", u"\\EFI\\Vostrel\\uki.efi");
    const fakefw::Variable *features = var(u"StubFeatures");
    ASSERT_NE(features, nullptr);
    EXPECT_EQ(features->attributes, 6u);
    // Features are a raw 64-bit little-endian number, not text: 0x7FF, the eleven lowest bits set,
    // in 8 bytes with no NUL. A new feature bit changes this line.
    EXPECT_EQ(features->data, (Bytes{0xFF, 0x07, 0, 0, 0, 0, 0, 0}));
    // The stub export does not fill in Loader variables, even when they are missing.
    EXPECT_EQ(var(u"LoaderDevicePartUUID"), nullptr);

    // The largest 32-bit profile must print as unsigned, not as -1. The second call also shows
    // that a Stub variable from an earlier call is replaced.
    export_stub_variables(&fw.loaded_image, 4294967295u);
    expect_text(u"StubProfile", u"4294967295");
}

TEST_F(ExportVarsTest, NothingToSayNothingWritten) {
    // No DeviceHandle, no FilePath.
    export_common_variables(&fw.loaded_image);
    // The profile number comes from the argument and not from the image, so StubProfile is written
    // even though the other values have no source.
    export_stub_variables(&fw.loaded_image, 2);
    for (const char16_t *name :
         {u"LoaderDevicePartUUID", u"LoaderImageIdentifier", u"StubDevicePartUUID", u"StubImageIdentifier"})
        EXPECT_EQ(var(name), nullptr) << fakefw::narrow(name);
    expect_text(u"StubProfile", u"2");

    // An MBR partition has no GUID to report.
    fw.variables.clear();
    DevicePath mbr = DevicePath().pci(1, 0).hard_drive(1, 63, 1000, PART);
    // The builder makes GPT nodes, so the bytes are edited in a copy and turned back into a path.
    std::vector<UINT8> bytes = mbr.bytes();
    // In a hard-drive node the 4-byte header, partition number, start, size and 16-byte signature
    // take 4 + 4 + 8 + 8 + 16 = 40 bytes, which puts the format at 40 and the signature type at
    // 41.
    bytes[6 + 41] = SIGNATURE_TYPE_MBR;  // after the 6-byte PCI node
    bytes[6 + 40] = MBR_TYPE_PCAT;
    fw.loaded_image.DeviceHandle = fw.add_device_handle(
        DevicePath::copy_of((const EFI_DEVICE_PATH_PROTOCOL *)bytes.data()));
    export_common_variables(&fw.loaded_image);
    export_stub_variables(&fw.loaded_image, 0);
    EXPECT_EQ(var(u"LoaderDevicePartUUID"), nullptr);
    EXPECT_EQ(var(u"StubDevicePartUUID"), nullptr);
}

TEST_F(ExportVarsTest, PartitionUuidIsTheFirstGptNodeAcrossInstances) {
    // A null handle and a handle without a device path both give NULL rather than a halt.
    EXPECT_EQ(partition_uuid_from_device(nullptr), nullptr);
    EXPECT_EQ(
        partition_uuid_from_device(fw.install_protocol(nullptr, EFI_LOADED_IMAGE_PROTOCOL_GUID, &fw.loaded_image)),
        nullptr);  // no device path on the handle

    // An MBR node, an end-of-instance node, then the GPT node.
    DevicePath first = DevicePath().hard_drive(1, 63, 1000, EFI_GUID{0xAAAAAAAA, 0, 0, {0}});
    std::vector<UINT8> bytes = first.bytes();
    // Only the signature type is changed, so that byte alone must rule the node out. Its GUID
    // starts with AAAAAAAA and would show in the text if the node were taken by mistake.
    bytes[41] = SIGNATURE_TYPE_MBR;
    // Keeps the 42 bytes of the hard-drive node and cuts off the end node, which would otherwise
    // finish the path here.
    bytes.resize(42);
    const UINT8 instance_end[4] = {0x7F, 0x01, 4, 0};
    bytes.insert(bytes.end(), instance_end, instance_end + 4);
    DevicePath rest = DevicePath().hard_drive(2, 2048, 65536, PART);
    // The bytes of rest bring their own end node, and that one closes the joined path.
    bytes.insert(bytes.end(), rest.bytes().begin(), rest.bytes().end());
    EFI_HANDLE h = fw.add_device_handle(DevicePath::copy_of((const EFI_DEVICE_PATH_PROTOCOL *)bytes.data()));
    // The search goes on past the end of the first instance and returns text that the caller must
    // free.
    CHAR16 *text = partition_uuid_from_device(h);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), PART_TEXT);
    BS->FreePool(text);
}

TEST_F(ExportVarsTest, VariableHelpers) {
    EXPECT_EQ(efivar_set_str16(&LOADER_VARIABLE_GUID, u"X", u"ab"), EFI_SUCCESS);
    expect_text(u"X", u"ab");

    char *data = nullptr;
    size_t size = 0;
    ASSERT_EQ(efivar_get_raw(&LOADER_VARIABLE_GUID, u"X", &data, &size), EFI_SUCCESS);
    EXPECT_EQ(Bytes(data, data + size), u16z(u"ab"));
    BS->FreePool(data);
    size = 0;
    // The data pointer is optional: a caller can ask for the size alone. It is 6, two characters
    // and the NUL at two bytes each.
    EXPECT_EQ(efivar_get_raw(&LOADER_VARIABLE_GUID, u"X", nullptr, &size), EFI_SUCCESS);
    EXPECT_EQ(size, 6u);

    // Marker values: a failed read must leave both outputs as they were, so callers can keep
    // defaults in them.
    data = (char *)1;
    size = 99;
    EXPECT_EQ(efivar_get_raw(&LOADER_VARIABLE_GUID, u"Missing", &data, &size), EFI_NOT_FOUND);
    EXPECT_EQ(data, (char *)1);
    EXPECT_EQ(size, 99u);

    // The largest 64-bit value, 20 digits long, tests both the unsigned conversion and the room
    // for the text.
    EXPECT_EQ(efivar_set_uint64_str16(&LOADER_VARIABLE_GUID, u"N", 18446744073709551615ull), EFI_SUCCESS);
    expect_text(u"N", u"18446744073709551615");

    // NULL is written with size 0, which deletes.
    EXPECT_EQ(efivar_set_str16(&LOADER_VARIABLE_GUID, u"X", nullptr), EFI_SUCCESS);
    EXPECT_EQ(var(u"X"), nullptr);

    EXPECT_HALT(efivar_set_str16(&LOADER_VARIABLE_GUID, nullptr, u"v"), "");
    // The flag is put back by hand between two expected halts in one test.
    assert_in_progress = false;
    EXPECT_HALT(efivar_get_raw(nullptr, u"X", nullptr, nullptr), "");
}

}  // namespace

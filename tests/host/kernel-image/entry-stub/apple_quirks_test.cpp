// Apple firmware quirks: the device-properties node of type 5, the SMBIOS
// model lookup and the set-OS calls.
#include <cstring>
#include <string>
#include <vector>

#include "entry-stub-test.h"
#include "fakefw/apple.h"
#include "fakefw/smbios.h"
#include "kernel-image/entry-stub/apple-quirks.h"
#include "kernel-image/entry-stub/smbios-lookup.h"

namespace {

using fakefw::Bytes;
using fakefw::FakeAppleProperties;
using fakefw::FakeAppleSetOs;
using fakefw::FakeSmbios;
using fakefw::smbios_record;

// The type 1 record: manufacturer (string 1), product name (string 2) at
// offset 5, the rest zero.
Bytes system_record(const std::string &model) { return smbios_record(1, {1, 2, 0, 0}, {"Apple Inc.", model}); }

// Runs the Apple quirks against a fake firmware whose vendor string is already "Apple", so a test
// gets past the vendor check unless it changes the name. Fake protocols are installed first, then
// the quirks run on zeroed boot parameters. The outcome is read from the linked setup_data list,
// the console text and the calls the fakes recorded. A fake that dies before the test ends is
// uninstalled first, because the firmware would otherwise still offer its interface to the next
// step.
struct AppleQuirksTest : EntryStubTest {
    boot_params params;
    AppleQuirksTest() {
        memset(&params, 0, sizeof(params));
        set_vendor(u"Apple");
    }
    void set_vendor(const char16_t *vendor) {
        // Clearing the whole array supplies the terminating zero and removes the old name: "App"
        // written over "APPLE" would otherwise read "AppLE".
        memset(fw.firmware_vendor, 0, sizeof(fw.firmware_vendor));
        for (size_t i = 0; vendor[i]; i++) fw.firmware_vendor[i] = vendor[i];
    }
    std::vector<const setup_data *> nodes() const {
        std::vector<const setup_data *> out;
        // The list is chained by plain addresses, which the host can use directly as pointers;
        // address 0 ends it.
        for (uint64_t at = params.hdr.setup_data; at; at = ((const setup_data *)(uintptr_t)at)->next)
            out.push_back((const setup_data *)(uintptr_t)at);
        return out;
    }
    Bytes only_node_data() const {
        auto list = nodes();
        EXPECT_EQ(list.size(), 1u);
        // EXPECT does not stop the function, so this guard keeps the index below from reading an
        // empty list.
        if (list.size() != 1) return {};
        EXPECT_EQ(list[0]->type, SETUP_DATA_APPLE_PROPERTIES);
        // Copies exactly the length the node claims, so a wrong length fails the comparison just
        // as wrong bytes do.
        return Bytes(list[0]->data, list[0]->data + list[0]->len);
    }
};

TEST_F(AppleQuirksTest, OnlyTheExactVendorApple) {
    struct Case {
        const char16_t *vendor;
        bool apple;
    } cases[] = {{u"Apple", true}, {u"Apple Inc.", false}, {u"APPLE", false}, {u"App", false}, {u"", false}};
    for (const Case &c : cases) {
        set_vendor(c.vendor);
        EXPECT_EQ(firmware_vendor_is_apple(), c.apple) << fakefw::narrow(c.vendor);
    }
    FakeAppleProperties properties;
    // A blob that could be handed on, so that the vendor check alone explains why nothing is
    // linked.
    properties.blob = {1, 2, 3};
    properties.install(fw);
    set_vendor(u"Apple Inc.");
    apply_apple_firmware_quirks(&params);
    EXPECT_EQ(params.hdr.setup_data, 0u);
    // No recorded size means the protocol was not even queried.
    EXPECT_TRUE(properties.size_arguments.empty());
}

TEST_F(AppleQuirksTest, ThePropertiesBlobAsItIs) {
    FakeAppleProperties properties;
    properties.blob = Bytes(300);
    for (size_t i = 0; i < properties.blob.size(); i++) properties.blob[i] = (UINT8)(i ^ 0x55);
    properties.install(fw);
    apply_apple_firmware_quirks(&params);
    EXPECT_EQ(only_node_data(), properties.blob);
    // The first call passes size 0 to learn the length, the second reads with a buffer of that
    // length.
    EXPECT_EQ(properties.size_arguments, (std::vector<UINT32>{0, 300}));
    EXPECT_EQ(console(), "");
}

TEST_F(AppleQuirksTest, ABlobThatGrowsIsReadAgain) {
    FakeAppleProperties properties;
    properties.blob = Bytes(100, 7);
    properties.grow_per_read = 20;
    properties.grow_reads = 1;
    properties.install(fw);
    apply_apple_firmware_quirks(&params);
    // The query reports 100 bytes, but the blob has 120 by the time it is read. The read with 100
    // is therefore too small, and another follows with the new size.
    EXPECT_EQ(properties.size_arguments, (std::vector<UINT32>{0, 100, 120}));
    // Compared with the blob as it stands after growing, so a node that kept the first 100 bytes
    // would fail.
    EXPECT_EQ(only_node_data(), properties.blob);
    EXPECT_EQ(properties.blob.size(), 120u);
}

TEST_F(AppleQuirksTest, ReadingIsBounded) {
    FakeAppleProperties properties;
    properties.blob = Bytes(10, 1);
    properties.grow_per_read = 1;  // larger at every read: never fits
    properties.install(fw);
    // Taken after the fake is installed, so the later comparison counts just what the quirk code
    // allocates. Each buffer that proved too small must have been freed.
    size_t live = fw.memory.live_pool_count();
    apply_apple_firmware_quirks(&params);
    EXPECT_EQ(params.hdr.setup_data, 0u);
    EXPECT_EQ(properties.size_arguments.size(), 5u);  // the size query and four reads
    EXPECT_EQ(fw.memory.live_pool_count(), live);
}

TEST_F(AppleQuirksTest, AFailedOrOverlongReadLinksNothing) {
    struct Case {
        EFI_STATUS read_status;
        UINT32 reported_size;
    } cases[] = {{EFI_DEVICE_ERROR, 0}, {EFI_SUCCESS, 65}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reported_size);
        // A node linked by an earlier case must not be mistaken for one linked by this case.
        memset(&params, 0, sizeof(params));
        FakeAppleProperties properties;
        properties.blob = Bytes(64, 9);
        properties.read_status = c.read_status;
        properties.reported_size_override = c.reported_size;
        properties.install(fw);
        size_t live = fw.memory.live_pool_count();
        apply_apple_firmware_quirks(&params);
        EXPECT_EQ(params.hdr.setup_data, 0u);
        EXPECT_EQ(fw.memory.live_pool_count(), live);  // the node was freed
        // The fake goes out of scope at the end of this round, and the next round must find its
        // own instance.
        fw.bs->UninstallProtocolInterface(properties.handle, &APPLE_PROPERTIES_PROTOCOL_GUID, &properties.protocol);
    }
}

TEST_F(AppleQuirksTest, VersionEmptyBlobAndAllocationFailure) {
    {
        FakeAppleProperties properties;
        properties.blob = {1};
        properties.install(fw, 0x20000);
        apply_apple_firmware_quirks(&params);
        EXPECT_EQ(console(), "EFI stub: ERROR: Unsupported properties proto version\r\n");
        // The version is checked before the first call, so an unknown protocol is reported and
        // then left alone.
        EXPECT_TRUE(properties.size_arguments.empty());
        fw.bs->UninstallProtocolInterface(properties.handle, &APPLE_PROPERTIES_PROTOCOL_GUID, &properties.protocol);
    }
    {
        FakeAppleProperties properties;  // nothing to hand on
        properties.install(fw);
        // The version error from the block above is still captured and would spoil the check for
        // silence.
        fw.con_out.clear_capture();
        apply_apple_firmware_quirks(&params);
        // Just the size query: a length of 0 ends the work without a read and without a message.
        EXPECT_EQ(properties.size_arguments.size(), 1u);
        EXPECT_EQ(console(), "");
        fw.bs->UninstallProtocolInterface(properties.handle, &APPLE_PROPERTIES_PROTOCOL_GUID, &properties.protocol);
    }
    FakeAppleProperties properties;
    properties.blob = Bytes(40, 2);
    properties.install(fw);
    // Refuses one allocation only, the node itself: a 16-byte setup_data header (8 for next, 4
    // each for type and length) plus the 40 blob bytes. Other requests go through, so the failure
    // hits exactly this step.
    fw.memory.fault = [](const fakefw::AllocationRequest &r) -> EFI_STATUS {
        return r.pool && r.size == 16 + 40 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    };
    fw.con_out.clear_capture();
    apply_apple_firmware_quirks(&params);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for 'properties'\r\n");
    EXPECT_EQ(params.hdr.setup_data, 0u);
}

// ---- SMBIOS and set-OS -------------------------------------------------------------

TEST_F(AppleQuirksTest, SmbiosRecordStrings) {
    Bytes record = smbios_record(1, {1, 2, 3, 0}, {"one", "two", "three"});
    const auto *header = reinterpret_cast<const EFI_SMBIOS_TABLE_HEADER *>(record.data());
    // SMBIOS numbers its strings from 1. Here 0 yields the first string just as 1 does, and 5 runs
    // past the three strings of the record and yields nothing.
    struct Case {
        uint8_t number;
        const char *text;  // nullptr: none
    } cases[] = {{0, "one"}, {1, "one"}, {2, "two"}, {3, "three"}, {5, nullptr}};
    for (const Case &c : cases) {
        // Takes the address of the number, as a caller would pass a field of the record, not its
        // value.
        const char *got = smbios_record_string(header, &c.number);
        if (!c.text)
            EXPECT_EQ(got, nullptr) << (int)c.number;
        else
            EXPECT_STREQ(got, c.text) << (int)c.number;
    }
    uint8_t one = 1;
    EXPECT_EQ(smbios_record_string(nullptr, &one), nullptr);
    // A record without strings still ends in its terminator, and the search must stop there.
    Bytes empty = smbios_record(1, {0}, {});
    uint8_t two = 2;
    EXPECT_EQ(smbios_record_string(reinterpret_cast<const EFI_SMBIOS_TABLE_HEADER *>(empty.data()), &two), nullptr);

    EXPECT_EQ(locate_smbios_record(1), nullptr);  // no protocol
    FakeSmbios smbios;
    // The type 0 record comes first, so the lookup has to step over a record to reach type 1.
    smbios.records = {smbios_record(0, {}, {"bios"}), record};
    smbios.install(fw);
    // Compares addresses: the result points into the firmware's own table and is not a copy.
    EXPECT_EQ(locate_smbios_record(1), reinterpret_cast<const EFI_SMBIOS_TABLE_HEADER *>(smbios.records[1].data()));
    EXPECT_EQ(locate_smbios_record(17), nullptr);
}

TEST_F(AppleQuirksTest, SetOsCalls) {
    struct Case {
        const char *model;
        UINT64 version;
        // Protocol version 2 or later gets vendor and then version, version 1 gets the version
        // alone, and version 0 gets no call. The model must match in full, so a trailing space is
        // enough to rule it out.
        std::vector<std::string> calls;
    } cases[] = {
        {"MacBookPro11,3", 2, {"vendor:Apple Inc.", "version:Mac OS X 10.9"}},
        {"MacBookPro16,4", 3, {"vendor:Apple Inc.", "version:Mac OS X 10.9"}},
        {"MacBookPro15,1", 1, {"version:Mac OS X 10.9"}},
        {"MacBookPro15,1", 0, {}},
        {"MacBookPro12,1", 2, {}},
        {"MacBookPro11,3 ", 2, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.model) + " v" + std::to_string(c.version));
        FakeSmbios smbios;
        smbios.records = {system_record(c.model)};
        smbios.install(fw);
        FakeAppleSetOs set_os;
        set_os.install(fw, c.version);
        // No device-properties protocol: the set-OS step still runs.
        apply_apple_firmware_quirks(&params);
        EXPECT_EQ(set_os.calls, c.calls);
        EXPECT_EQ(console(), "");
        // Both fakes belong to this round; a leftover would give the next case the wrong model or
        // the wrong protocol version.
        fw.bs->UninstallProtocolInterface(smbios.handle, &EFI_SMBIOS_PROTOCOL_GUID, &smbios.protocol);
        fw.bs->UninstallProtocolInterface(set_os.handle, &APPLE_SET_OS_PROTOCOL_GUID, &set_os.protocol);
    }
}

TEST_F(AppleQuirksTest, FailedSetOsCallsAreLogged) {
    FakeSmbios smbios;
    smbios.records = {system_record("MacBookPro14,3")};
    smbios.install(fw);
    FakeAppleSetOs set_os;
    set_os.status = EFI_DEVICE_ERROR;
    set_os.install(fw, 2);
    apply_apple_firmware_quirks(&params);
    // The second message proves that a failed vendor call does not keep the version call from
    // being tried.
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set OS vendor via apple_set_os\r\n"
                         "EFI stub: ERROR: Failed to set OS version via apple_set_os\r\n");
}

}  // namespace

// SMBIOS entry points, the structure walk, string lookup and OEM strings.
#include <cstring>

#include "boot/smbios.h"
#include "efi/guids.h"
#include "fake-cpu.h"
#include "stub-test.h"

namespace {

using fakefw::Bytes;

#define KEY "io.vostrel.stub.kernel-cmdline-extra"

// A structure table built structure by structure.
struct Table {
    Bytes bytes;
    Table &add(uint8_t type, std::vector<uint8_t> formatted_after_header, std::vector<std::string> strings,
               int length_override = -1) {
        size_t length = 4 + formatted_after_header.size();
        bytes.push_back(type);
        bytes.push_back(length_override >= 0 ? (uint8_t)length_override : (uint8_t)length);
        bytes.push_back(0x34);
        bytes.push_back(0x12);
        bytes.insert(bytes.end(), formatted_after_header.begin(), formatted_after_header.end());
        if (strings.empty()) {
            bytes.push_back(0);
            bytes.push_back(0);
        } else {
            for (auto &s : strings) {
                bytes.insert(bytes.end(), s.begin(), s.end());
                bytes.push_back(0);
            }
            bytes.push_back(0);
        }
        return *this;
    }
    Table &oem(std::vector<std::string> strings) { return add(11, {(uint8_t)strings.size()}, strings); }
    Table &end() { return add(127, {}, {}); }
};

class SmbiosTest : public StubTest {
  protected:
    // SMBIOS 3 entry point: "_SM3_", length byte, max size, 64-bit address.
    void install3(const Bytes &table, uint8_t length = 0x18, uint32_t size_override = 0) {
        ep3.assign(0x18, 0);
        memcpy(ep3.data(), "_SM3_", 5);
        ep3[6] = length;
        uint32_t size = size_override ? size_override : (uint32_t)table.size();
        memcpy(ep3.data() + 0x0C, &size, 4);
        uint64_t address = (uint64_t)(uintptr_t)table.data();
        memcpy(ep3.data() + 0x10, &address, 8);
        ASSERT_EQ(BS->InstallConfigurationTable(&EFI_SMBIOS3_TABLE_GUID, ep3.data()), EFI_SUCCESS);
    }
    // SMBIOS 2 entry point: "_SM_", length byte, 16-bit length, 32-bit address.
    // The table must lie below 4 GiB: copy it into pages there.
    void install2(const Bytes &table, uint8_t length = 0x1F) {
        EFI_PHYSICAL_ADDRESS addr = 0xFFFFFFFF;
        ASSERT_EQ(BS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &addr), EFI_SUCCESS);
        low_table = addr;
        memcpy((void *)(uintptr_t)addr, table.data(), table.size());
        ep2.assign(0x1F, 0);
        memcpy(ep2.data(), "_SM_", 4);
        ep2[5] = length;
        uint16_t size = (uint16_t)table.size();
        memcpy(ep2.data() + 0x16, &size, 2);
        uint32_t address32 = (uint32_t)addr;
        memcpy(ep2.data() + 0x18, &address32, 4);
        ASSERT_EQ(BS->InstallConfigurationTable(&EFI_SMBIOS_TABLE_GUID, ep2.data()), EFI_SUCCESS);
    }
    void TearDown() override {
        if (low_table) BS->FreePages(low_table, 1);
        StubTest::TearDown();
    }

    Bytes ep3, ep2;
    EFI_PHYSICAL_ADDRESS low_table = 0;
    FakeCpu fake_cpu;
};

TEST_F(SmbiosTest, OemStringValueAfterOtherStructures) {
    Table t;
    t.add(1, {1, 2, 3, 4}, {"Vendor", "Product"})
        .add(2, {}, {})
        .oem({"unrelated", KEY "X=no", KEY "=console=ttyS1", KEY "=second"})
        .end();
    install3(t.bytes);

    const char *value = smbios_find_oem_string(KEY);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "console=ttyS1");
    // The value points into the table itself.
    EXPECT_GE((const uint8_t *)value, t.bytes.data());
    EXPECT_LT((const uint8_t *)value, t.bytes.data() + t.bytes.size());
}

TEST_F(SmbiosTest, KeyWithoutEqualsOrMissingIsNoMatch) {
    Table t;
    t.oem({KEY, KEY "-other=1", "io.vostrel"}).end();
    install3(t.bytes);
    EXPECT_EQ(smbios_find_oem_string(KEY), nullptr);
}

TEST_F(SmbiosTest, OnlyTheFirstOemStructureIsSearched) {
    Table t;
    t.oem({"a=b"}).oem({KEY "=late"}).end();
    install3(t.bytes);
    EXPECT_EQ(smbios_find_oem_string(KEY), nullptr);
}

TEST_F(SmbiosTest, EntryPointChoice) {
    Table v3, v2;
    v3.oem({KEY "=from-v3"}).end();
    v2.oem({KEY "=from-v2"}).end();

    struct Case {
        uint8_t length3;
        bool with_v2;
        uint8_t length2;
        const char *expected;
    } cases[] = {
        {0x18, true, 0x1F, "from-v3"},
        // Longer than the SMBIOS 3 entry point: fall back.
        {0x19, true, 0x1F, "from-v2"},
        // Too short to hold the table address: ignored as well.
        {0x17, true, 0x1F, "from-v2"},
        {0x10, false, 0, nullptr},
        {0x19, true, 0x20, nullptr},
        {0x19, true, 0x1E, "from-v2"},
        {0x19, true, 0x1C, "from-v2"},
        {0x19, true, 0x1B, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "length3=" << (int)c.length3 << " length2=" << (int)c.length2);
        install3(v3.bytes, c.length3);
        if (c.with_v2)
            install2(v2.bytes, c.length2);
        else
            BS->InstallConfigurationTable(&EFI_SMBIOS_TABLE_GUID, NULL);
        const char *value = smbios_find_oem_string(KEY);
        if (c.expected) {
            ASSERT_NE(value, nullptr);
            EXPECT_STREQ(value, c.expected);
        } else {
            EXPECT_EQ(value, nullptr);
        }
        if (low_table) {
            BS->FreePages(low_table, 1);
            low_table = 0;
        }
    }
}

TEST_F(SmbiosTest, BadAnchorOrNoTableAddressFindsNothing) {
    Table t;
    t.oem({KEY "=x"}).end();
    install3(t.bytes);
    ep3[0] = '-';
    EXPECT_EQ(smbios_find_oem_string(KEY), nullptr);

    install3(t.bytes);
    memset(ep3.data() + 0x10, 0, 8);
    size_t left = 99;
    EXPECT_EQ(smbios_table_find_type(11, 5, &left), nullptr);
    EXPECT_EQ(left, 0u);

    BS->InstallConfigurationTable(&EFI_SMBIOS3_TABLE_GUID, NULL);
    EXPECT_EQ(smbios_find_oem_string(KEY), nullptr);
}

TEST_F(SmbiosTest, ShortOemStructureMeansNoOemStrings) {
    Table t;
    t.add(11, {1}, {KEY "=x"}, /* length= */ 4).oem({KEY "=later"}).end();
    install3(t.bytes);
    EXPECT_EQ(smbios_find_oem_string(KEY), nullptr);
}

TEST_F(SmbiosTest, WalkStopsAtEndMarkerAndAtTheTableEnd) {
    Table t;
    t.add(1, {}, {"x"}).end().oem({KEY "=after-end"});
    install3(t.bytes);
    EXPECT_EQ(smbios_find_oem_string(KEY), nullptr);

    // The table size cuts into a string set: what lies beyond is not read.
    Table cut;
    cut.add(1, {}, {"long string set"}).oem({KEY "=beyond"}).end();
    install3(cut.bytes, 0x18, /* size= */ 10);
    EXPECT_EQ(smbios_table_find_type(11, 5, NULL), nullptr);

    // A length byte larger than what is left.
    Table big;
    big.add(1, {}, {}, /* length= */ 200).oem({KEY "=x"}).end();
    install3(big.bytes);
    EXPECT_EQ(smbios_table_find_type(11, 5, NULL), nullptr);

    // An OEM structure whose strings run past the table's end.
    Table open;
    open.oem({"a=b", KEY "=cut"});
    install3(open.bytes, 0x18, (uint32_t)open.bytes.size() - 6);
    EXPECT_EQ(smbios_find_oem_string(KEY), nullptr);
}

TEST_F(SmbiosTest, StringSetSkipping) {
    // An empty first string does not end the set; "\0\0" right after the
    // formatted area does.
    Table t;
    t.add(1, {}, {});
    t.bytes.insert(t.bytes.end(), {2, 4, 0, 0, 0, 'x', 0, 0});
    t.oem({KEY "=found"}).end();
    install3(t.bytes);
    EXPECT_STREQ(smbios_find_oem_string(KEY), "found");
}

TEST_F(SmbiosTest, FindTypeReportsBytesLeftAndGetString) {
    Table t;
    t.add(0, {}, {"bios"}).add(1, {2, 0, 0, 0}, {"Maker", "Model"}).end();
    install3(t.bytes);

    size_t left = 0;
    const SmbiosHeader *h = smbios_table_find_type(1, 8, &left);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ((const uint8_t *)h, t.bytes.data() + 4 + 6);
    EXPECT_EQ(left, t.bytes.size() - (4 + 6));

    EXPECT_EQ(smbios_get_string(h, 0, left), nullptr);
    EXPECT_STREQ(smbios_get_string(h, 1, left), "Maker");
    EXPECT_STREQ(smbios_get_string(h, 2, left), "Model");
    EXPECT_EQ(smbios_get_string(h, 3, left), nullptr);
    // The table ends inside the second string.
    EXPECT_EQ(smbios_get_string(h, 2, 8 + 6 + 3), nullptr);
    EXPECT_EQ(smbios_get_string(h, 1, 8), nullptr);

    // Minimum length larger than the structure's: not found, and later
    // structures of the type are not looked at.
    EXPECT_EQ(smbios_table_find_type(1, 9, &left), nullptr);
    EXPECT_EQ(left, 0u);
}

}  // namespace

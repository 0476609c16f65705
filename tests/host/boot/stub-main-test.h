// The shared stub fixture with a processor description the test can change.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "boot/cpu.h"
#include "efi/guids.h"
#include "fakefw/fakefw.h"
#include "stub-firmware-test.h"

// A processor described leaf by leaf; leaves not given read as zeros.
struct FakeCpu {
    std::map<std::pair<uint32_t, uint32_t>, cpuid_result> leaves;
    std::map<uint32_t, uint64_t> msrs;
    std::vector<uint32_t> msr_reads;
    std::vector<uint32_t> leaves_read;
    bool rdrand_works = false;
    uint64_t rdrand_value = 0;
    uint64_t tsc = 0;

    void set(uint32_t leaf, cpuid_result r, uint32_t subleaf = 0) { leaves[{leaf, subleaf}] = r; }
    // Three registers holding 12 characters, in the order given.
    static void put_text(uint32_t *a, uint32_t *b, uint32_t *c, const char *text) {
        uint32_t *regs[3] = {a, b, c};
        for (int i = 0; i < 12; i++) *regs[i / 4] |= (uint32_t)(uint8_t)text[i] << (8 * (i % 4));
    }

    static FakeCpu *active;
    static const cpu_access table;
};

class StubMainTest : public StubFirmwareTest {
  protected:
    void SetUp() override {
        StubFirmwareTest::SetUp();
        FakeCpu::active = &fake_cpu;
        cpu = &FakeCpu::table;
    }
    void TearDown() override {
        cpu = &cpu_native;
        FakeCpu::active = nullptr;
        StubFirmwareTest::TearDown();
    }

    FakeCpu fake_cpu;
};

// A pool copy of a UTF-16 string, as the main flow owns its command line.
inline CHAR16 *pool_string(std::u16string_view text) {
    CHAR16 *s = (CHAR16 *)xmalloc((text.size() + 1) * sizeof(CHAR16));
    for (size_t i = 0; i < text.size(); i++) s[i] = text[i];
    s[text.size()] = 0;
    return s;
}

// An SMBIOS 3 entry point and a table holding one OEM-strings structure
// (type 11) with the given strings, installed as the firmware would.
struct SmbiosOemTable {
    fakefw::Bytes table, entry_point;

    void install(const std::vector<std::string> &strings) {
        table.assign({11, 5, 0, 0, (uint8_t)strings.size()});
        for (auto &s : strings) {
            table.insert(table.end(), s.begin(), s.end());
            table.push_back(0);
        }
        table.push_back(0);
        table.insert(table.end(), {127, 4, 0, 0, 0, 0});
        entry_point.assign(0x18, 0);
        memcpy(entry_point.data(), "_SM3_", 5);
        entry_point[6] = 0x18;
        uint32_t size = (uint32_t)table.size();
        memcpy(entry_point.data() + 0x0C, &size, 4);
        uint64_t address = (uint64_t)(uintptr_t)table.data();
        memcpy(entry_point.data() + 0x10, &address, 8);
        ASSERT_EQ(BS->InstallConfigurationTable(&EFI_SMBIOS3_TABLE_GUID, entry_point.data()), EFI_SUCCESS);
    }
};

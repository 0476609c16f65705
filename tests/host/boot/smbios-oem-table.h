// An SMBIOS 3 entry point and a table holding one OEM-strings structure
// (type 11), installed as the firmware would.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot/util.h"
#include "efi/guids.h"
#include "fakefw/fakefw.h"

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

// The firmware's SMBIOS protocol for host tests: GetNext over records the
// test gives as raw bytes (formatted area, then the string set).
#pragma once

#include <vector>

#include "efi/protocol/smbios.h"
#include "fakefw/fakefw.h"

namespace fakefw {

// A record: {type, length, handle} and the formatted area's other bytes,
// then each string with its NUL and the set's closing NUL.
Bytes smbios_record(UINT8 type, const Bytes &formatted, const std::vector<std::string> &strings);

struct FakeSmbios {
    EFI_SMBIOS_PROTOCOL protocol;  // first
    std::vector<Bytes> records;    // handles 0, 1, ... in order
    UINTN get_next_calls = 0;
    EFI_HANDLE handle = nullptr;

    void install(FakeFirmware &fw);
};

}  // namespace fakefw

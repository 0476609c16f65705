// A PCI function for host tests: configuration words (16-bit reads and
// writes), its location and an option ROM, with injectable failures. The test owns the object; install()
// puts its PCI I/O protocol on a new handle.
#pragma once

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "efi/protocol/pci-io.h"
#include "fakefw/fakefw.h"

namespace fakefw {

struct FakePciFunction {
    EFI_PCI_IO_PROTOCOL protocol;           // first: the interface pointer is the function
    std::map<UINT32, UINT16> config_words;  // offset -> value (16-bit reads)
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    Bytes rom;                              // RomImage and RomSize (none when empty)
    UINT64 rom_size_override = 0;           // a RomSize that differs from rom.size(), when not 0
    std::set<UINT32> failing_reads;         // configuration offsets whose read fails
    EFI_STATUS write_status = EFI_SUCCESS;  // a failing write leaves the word as it was
    EFI_STATUS location_status = EFI_SUCCESS;
    UINTN config_reads = 0;
    std::vector<std::pair<UINT32, UINT16>> writes;  // offset, value, in order
    EFI_HANDLE handle = nullptr;

    void install(FakeFirmware &fw);
    UINT16 word(UINT32 offset) const;  // 0xffff when never set
};

}  // namespace fakefw

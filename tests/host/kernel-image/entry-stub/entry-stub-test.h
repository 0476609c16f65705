// Shared set-up of the entry-stub tests: a fresh fake firmware per test, the
// stub's globals back at their image values, and helpers for the memory maps
// and protocols the tests stand up.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakefw/fakefw.h"
#include "kernel-image/core/boot-params.h"

// The option flags, the log threshold and the one-time warnings as the
// image starts with them; a test that scans several lines resets them
// between lines.
void reset_option_state();

// Every global of the entry stub (and the core state it uses) as the image
// starts with it.
void reset_entry_stub_state();

struct EntryStubTest : ::testing::Test {
    fakefw::FakeFirmware fw;
    EntryStubTest();
    ~EntryStubTest() override;
    std::string console() const { return fw.con_out.utf8(); }
};

// A memory map served instead of the fake's own, and a record of the
// AllocatePages calls made against it (which succeed unless
// allocate_status is set).
struct ScriptedMap {
    struct Allocation {
        EFI_ALLOCATE_TYPE type;
        EFI_MEMORY_TYPE memory_type;
        UINTN pages;
        EFI_PHYSICAL_ADDRESS address;
    };
    std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
    UINT32 descriptor_size = 48;
    EFI_STATUS allocate_status = EFI_SUCCESS;
    std::vector<Allocation> allocations;

    // Replaces GetMemoryMap and AllocatePages of fw; restored with the firmware.
    void install(fakefw::FakeFirmware &fw);
    void add(UINT32 type, UINT64 start, UINT64 bytes, UINT64 attribute = EFI_MEMORY_WB);
};

// Interposes on the fake's GetMemoryMap: before_call(n) runs before the n-th
// call (from 1); a result other than EFI_SUCCESS is returned in place of the
// call.
struct GetMemoryMapTap {
    std::function<EFI_STATUS(int)> before_call;
    int calls = 0;
    void install(fakefw::FakeFirmware &fw);
};

// Descriptors in the fake's map now, and reserved one-page entries (with gaps,
// so nothing merges) added at 8 GiB and up until it has `count`.
UINT64 fake_map_descriptors(fakefw::FakeFirmware &fw);
void grow_fake_map_to(fakefw::FakeFirmware &fw, UINT64 count);
void add_reserved_entries(fakefw::FakeFirmware &fw, UINT64 count);

constexpr UINT64 MiB = 0x100000;
constexpr UINT64 GiB = 0x40000000;

// Apple's firmware protocols for host tests: the device-properties protocol
// (a blob that can grow between the size query and the read, or whose read
// fails) and the set-OS protocol, which records its calls.
#pragma once

#include <string>
#include <vector>

#include "efi/protocol/apple.h"
#include "fakefw/fakefw.h"

namespace fakefw {

struct FakeAppleProperties {
    APPLE_PROPERTIES_PROTOCOL protocol;  // first
    Bytes blob;
    // The first grow_reads GetAll calls with a buffer append grow_per_read
    // bytes (0x5a) to the blob before they answer: a blob that grows between
    // the size query and the read.
    size_t grow_per_read = 0;
    size_t grow_reads = SIZE_MAX;
    // When set, a read with a large enough buffer fails with it (after
    // scribbling on the buffer).
    EFI_STATUS read_status = EFI_SUCCESS;
    // When set, a successful read reports this size instead of the blob's.
    UINT32 reported_size_override = 0;
    std::vector<UINT32> size_arguments;  // *size at each call
    EFI_HANDLE handle = nullptr;

    void install(FakeFirmware &fw, UINTN version = APPLE_PROPERTIES_PROTOCOL_VERSION);
};

struct FakeAppleSetOs {
    APPLE_SET_OS_PROTOCOL protocol;  // first
    std::vector<std::string> calls;  // "version:<text>" / "vendor:<text>" in order
    EFI_STATUS status = EFI_SUCCESS;
    EFI_HANDLE handle = nullptr;

    // Only one set-OS fake may be installed at a time (its functions take
    // no protocol pointer).
    void install(FakeFirmware &fw, UINT64 version);
    ~FakeAppleSetOs();
};

}  // namespace fakefw

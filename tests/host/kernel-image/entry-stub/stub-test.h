// A fresh simulated firmware per test with the entry stub's globals back at
// their image values, and helpers for load options and the results.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fakefw/fakefw.h"
#include "kernel-image/entry-stub/firmware-call.h"
#include "kernel-image/entry-stub/initrd.h"
#include "kernel-image/entry-stub/stub-log.h"
#include "kernel-image/entry-stub/stub-options.h"

inline void reset_option_state() {
    firmware_is_native = 1;
    opt_nokaslr = opt_noinitrd = opt_no5lvl = false;
    opt_mem_encrypt = 0;
    opt_efi_nochunk = opt_efi_nosoftreserve = opt_efi_disable_early_pci_dma = false;
    log_threshold = LOG_THRESHOLD_DEFAULT;
    descriptor_warned = optionaldata_warned = false;
    device_path_from_text = nullptr;
}

struct StubTest : ::testing::Test {
    fakefw::FakeFirmware fw;
    StubTest() {
        reset_option_state();
        system_table = fw.st;
    }
    ~StubTest() override { system_table = nullptr; }
    std::string console() const { return fw.con_out.utf8(); }
};

constexpr UINT64 MiB = 0x100000;
constexpr UINT64 GiB = 0x40000000;

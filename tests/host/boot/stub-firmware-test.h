// The base of the stub's host tests: a fresh simulated firmware per test,
// wired into the stub's globals, with the message counter and the assertion
// flag reset and a leak check at the end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "boot/log.h"
#include "boot/util.h"
#include "fakefw/fakefw.h"

class StubFirmwareTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ST = fw.st;
        BS = fw.bs;
        RT = fw.rt;
        log_message_count = 0;
        assert_in_progress = false;
    }
    void TearDown() override {
        EXPECT_EQ(fw.memory.leak_report(), "");
        ST = NULL;
        BS = NULL;
        RT = NULL;
        assert_in_progress = false;
    }

    std::string console() const { return fw.con_out.utf8(); }

    fakefw::FakeFirmware fw;
};

// Takes ownership of a pool string and returns its contents.
inline std::u16string take_string(CHAR16 *s) {
    if (!s) return u"<NULL>";
    std::u16string copy(s);
    BS->FreePool(s);
    return copy;
}

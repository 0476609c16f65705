// A fresh simulated firmware per test, wired into the stub's globals, with the
// message counter and the assertion flag reset and a leak check at the end.
#pragma once

#include <gtest/gtest.h>

#include <stdarg.h>

#include <string>

#include "boot/efi-string.h"
#include "boot/log.h"
#include "boot/util.h"
#include "fakefw/fakefw.h"

class StubTest : public ::testing::Test {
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

    // Takes ownership of a pool string and returns its contents.
    static std::u16string take(CHAR16 *s) {
        if (!s) return u"<NULL>";
        std::u16string copy(s);
        BS->FreePool(s);
        return copy;
    }

    fakefw::FakeFirmware fw;
};

inline std::string utf8(const std::u16string &s) {
    return fakefw::narrow(s);
}

// The foundations' tests: the shared stub fixture plus string helpers.
#pragma once

#include <gtest/gtest.h>

#include <stdarg.h>

#include <string>

#include "boot/efi-string.h"
#include "fakefw/fakefw.h"
#include "stub-firmware-test.h"

class StubTest : public StubFirmwareTest {
  protected:
    static std::u16string take(CHAR16 *s) { return take_string(s); }
};

inline std::string utf8(const std::u16string &s) { return fakefw::narrow(s); }

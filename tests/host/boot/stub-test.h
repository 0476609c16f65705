// The one fixture of the stub's host tests: a fresh simulated firmware per
// test, wired into the stub's globals, with the message counter and the
// assertion flag reset and a leak check at the end; and the measurement
// states by name for tables of cases.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "boot/chid.h"
#include "boot/log.h"
#include "boot/measurement-state.h"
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
        // A new run reads SMBIOS afresh.
        chid_forget_smbios();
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

// The measurement states by their own names in tables of cases, and a value
// that no code writes, to see that a state was left alone.
using enum MeasurementState;
constexpr MeasurementState UNTOUCHED = static_cast<MeasurementState>(5);

inline std::ostream &operator<<(std::ostream &out, MeasurementState state) {
    switch (state) {
    case NOTHING_YET:
        return out << "NOTHING_YET";
    case INCOMPLETE:
        return out << "INCOMPLETE";
    case COMPLETE:
        return out << "COMPLETE";
    }
    return out << "MeasurementState(" << (int)state << ")";
}

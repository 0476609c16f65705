// Log lines, the message counter and pause, assertions and the halts.
#include <regex>

#include "stub-test.h"
#include "utf16-text.h"

namespace {

class LogTest : public StubTest {};

// The helper's own name is part of the text the tests look for, as "@report_missing_section", so
// renaming it breaks them. It hands back what log_error_status returns, which lets a test compare
// the status.
EFI_STATUS report_missing_section(void) { return log_error_status(EFI_NOT_FOUND, "Image lacks .orvix section."); }

// %m stands for the text of the status passed in; EFI_ACCESS_DENIED comes out as "Access denied".
EFI_STATUS report_with_status_text(EFI_STATUS status) {
    return log_error_status(status, "Error getting a LoadedImageProtocol handle: %m");
}

TEST_F(LogTest, LineFormatAttributeAndReturnedStatus) {
    // An attribute other than light red makes the restore visible, and column 0 keeps a leading
    // line break out of the expected line.
    fw.con_out.mode.Attribute = 0x07;
    fw.con_out.mode.CursorColumn = 0;

    EXPECT_EQ(report_missing_section(), EFI_NOT_FOUND);
    // The line number is matched as digits, so the helper may move within the file; path, function
    // name and the closing line break are fixed.
    const std::regex line("^\\.\\./tests/host/boot/log_test\\.cpp:[0-9]+@report_missing_section: "
                          "Image lacks \\.orvix section\\.\r\n$");
    EXPECT_TRUE(std::regex_match(fw.con_out.utf8(), line)) << fw.con_out.utf8();
    EXPECT_EQ(log_message_count, 1u);

    // The message ran in light red; the attribute is put back afterwards.
    bool saw_red = false;
    for (const auto &run : fw.con_out.runs)
        if (run.attribute == 0x0C && fakefw::narrow(run.text).find("Image lacks") != std::string::npos) saw_red = true;
    EXPECT_TRUE(saw_red);
    ASSERT_FALSE(fw.con_out.attribute_calls.empty());
    // The first call must set the colour and the last must put it back. The final attribute alone
    // would also be right if the colour had never changed.
    EXPECT_EQ(fw.con_out.attribute_calls.front(), 0x0Cu);
    EXPECT_EQ(fw.con_out.attribute_calls.back(), 0x07u);
    EXPECT_EQ(fw.con_out.mode.Attribute, 0x07);

    // Clearing the capture leaves the message counter alone, hence the count of 2 below.
    fw.con_out.clear_capture();
    EXPECT_EQ(report_with_status_text(EFI_ACCESS_DENIED), EFI_ACCESS_DENIED);
    EXPECT_NE(fw.con_out.utf8().find("@report_with_status_text: Error getting a LoadedImageProtocol handle: "
                                     "Access denied\r\n"),
              std::string::npos)
        << fw.con_out.utf8();
    EXPECT_EQ(log_message_count, 2u);
}

TEST_F(LogTest, StartsANewLineOnlyWhenTheCursorIsNotAtColumnZero) {
    fw.con_out.mode.CursorColumn = 0;
    report_missing_section();
    // rfind with position 0 tests for a prefix: it gives 0 on a match and npos otherwise.
    EXPECT_EQ(fw.con_out.utf8().rfind("../", 0), 0u) << fw.con_out.utf8();

    fw.con_out.clear_capture();
    fw.con_out.mode.CursorColumn = 7;
    report_missing_section();
    EXPECT_EQ(fw.con_out.utf8().rfind("\r\n../", 0), 0u) << fw.con_out.utf8();
}

void log_n_messages(unsigned n) {
    for (unsigned i = 0; i < n; i++) log_error("message %u", i);
}

TEST_F(LogTest, PauseWaitsTwoAndAHalfSecondsPerMessageAtMostFour) {
    const struct {
        unsigned messages;
        UINT64 want_us;
    } cases[] = {{0, 0}, {1, 2500000}, {2, 5000000}, {4, 10000000}, {5, 10000000}, {9, 10000000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.messages);
        fw.clock.stalls.clear();
        // stalled_us runs on across the cases, so each one compares the difference.
        UINT64 before = fw.clock.stalled_us;
        log_n_messages(c.messages);
        EXPECT_EQ(log_message_count, c.messages);
        pause_after_messages();
        EXPECT_EQ(fw.clock.stalled_us - before, c.want_us);
        // The whole wait is a single stall, and with no messages there is no stall at all.
        EXPECT_EQ(fw.clock.stalls.size(), c.messages == 0 ? 0u : 1u);
        // The pause resets the counter; the next case relies on that to start from zero.
        EXPECT_EQ(log_message_count, 0u);
    }
}

// The condition's source text and the function's name both show up in the report, so they are part
// of what the test expects.
void fail_a_check(int value) { stub_assert(value == 42); }

TEST_F(LogTest, AssertionReportsAndHalts) {
    fw.con_out.mode.Attribute = 0x07;
    EXPECT_HALT(fail_a_check(7), "Assertion 'value == 42' failed at ../tests/host/boot/log_test.cpp:");
    // The report holds two places: first efi_assert in log.cpp, which logs the line, then the
    // check that failed.
    const std::regex report(
        "^\\.\\./src/boot/log\\.cpp:[0-9]+@efi_assert: vostrel-boot: Assertion 'value == 42' failed at "
        "\\.\\./tests/host/boot/log_test\\.cpp:[0-9]+@fail_a_check, halting\\.\r\n$");
    EXPECT_TRUE(std::regex_match(fw.con_out.utf8(), report)) << fw.con_out.utf8();
    EXPECT_EQ(log_message_count, 1u);  // the report counts as a message
    // The flag stays set after the halt, so a further assertion would take the nested path.
    EXPECT_TRUE(assert_in_progress);
    // halt_forever stalls a minute at a time.
    ASSERT_FALSE(fw.clock.stalls.empty());
    EXPECT_EQ(fw.clock.stalls.back(), 60000000u);
}

TEST_F(LogTest, AssertionWhileReportingHaltsWithTheNestedMessage) {
    // No pool at all: xmalloc's check fails, and the report of that failure,
    // longer than the inline buffer, needs pool memory again.
    fw.memory.fault = [](const fakefw::AllocationRequest &r) -> EFI_STATUS {
        return r.pool ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    };
    // A column other than 0 brings out the line break that starts the expected output.
    fw.con_out.mode.CursorColumn = 3;
    fw.con_out.mode.Attribute = 0x07;
    // The halt comes inside xmalloc, so FreePool is not reached.
    EXPECT_HALT(BS->FreePool(xmalloc(16)), "vostrel-boot: Nested assertion failure, halting.");
    // Comparing the whole output shows that nothing of the outer report was printed before the
    // nested failure.
    EXPECT_EQ(fw.con_out.utf8(), "\r\nvostrel-boot: Nested assertion failure, halting.");
    ASSERT_FALSE(fw.con_out.runs.empty());
    EXPECT_EQ(fw.con_out.runs.back().attribute, 0x0C);
}

TEST_F(LogTest, AssertionAfterAnEarlierOneHaltsAtOnce) {
    assert_in_progress = true;
    EXPECT_HALT(fail_a_check(1), "");
    EXPECT_EQ(fw.con_out.utf8(), "vostrel-boot: Nested assertion failure, halting.");
    // The nested path does not touch the counter, unlike a first assertion, which counts as one
    // message.
    EXPECT_EQ(log_message_count, 0u);
}

void halt_with_stack_message(void) { halt_with_message(u"vostrel-boot: Stack check failed, halting."); }

TEST_F(LogTest, HaltWithMessageNeitherCountsNorRestores) {
    fw.con_out.mode.Attribute = 0x07;
    fw.con_out.mode.CursorColumn = 0;
    EXPECT_HALT(halt_with_stack_message(), "vostrel-boot: Stack check failed, halting.");
    // A later plain halt does not repeat the old reason.
    fakefw::HaltResult plain = fakefw::catch_halt([] { halt_forever(); });
    EXPECT_TRUE(plain.halted);
    EXPECT_EQ(plain.why, "halt_forever");
    // The text is unchanged after the second halt, so a plain halt prints nothing.
    EXPECT_EQ(fw.con_out.utf8(), "vostrel-boot: Stack check failed, halting.");
    EXPECT_EQ(fw.con_out.mode.Attribute, 0x0C);
    EXPECT_EQ(log_message_count, 0u);
    ASSERT_FALSE(fw.clock.stalls.empty());
    EXPECT_EQ(fw.clock.stalls.back(), 60000000u);
}

}  // namespace

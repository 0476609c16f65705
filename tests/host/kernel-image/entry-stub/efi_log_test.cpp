// The stub logger: levels against the threshold, the 256-byte message buffer
// and its truncation line, and UTF-8 to UTF-16 chunks on ConOut.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "efi/efi.h"
#include "kernel-image/entry-stub/efi-log.h"
#include "kernel-image/entry-stub/firmware-call.h"

namespace {

// Every OutputString call, one entry per call.
std::vector<std::u16string> output_calls;

EFI_STATUS EFIAPI record_output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
    output_calls.emplace_back(text);
    return EFI_DEVICE_ERROR;  // ignored by the logger
}

struct EfiLogTest : ::testing::Test {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out{};
    EFI_SYSTEM_TABLE table{};

    void SetUp() override {
        con_out.OutputString = record_output;
        table.ConOut = &con_out;
        system_table = &table;
        firmware_is_native = 1;
        log_threshold = LOG_THRESHOLD_DEFAULT;
        output_calls.clear();
    }
    void TearDown() override {
        system_table = nullptr;
        log_threshold = LOG_THRESHOLD_DEFAULT;
    }
    std::u16string console() const {
        std::u16string all;
        for (const std::u16string &call : output_calls) all += call;
        return all;
    }
};

std::u16string widen(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

TEST_F(EfiLogTest, LevelsAgainstTheThreshold) {
    EXPECT_EQ(stub_info("Booting %d\n", 1), 0);
    EXPECT_EQ(console(), u"");
    EXPECT_EQ(stub_warning("Retaining bootloader-supplied seed only"), 48);
    EXPECT_EQ(console(), u"EFI stub: WARNING: Retaining bootloader-supplied seed only");

    output_calls.clear();
    log_threshold = LOG_THRESHOLD_QUIET;
    EXPECT_EQ(stub_warning("hidden\n"), 0);
    EXPECT_EQ(stub_error("shown\n"), 13);
    EXPECT_EQ(console(), u"EFI stub: ERROR: shown\r\n");

    output_calls.clear();
    log_threshold = LOG_THRESHOLD_DEBUG;
    stub_warning("w\n");
    stub_info("Booting %d\n", 2);
    stub_debug("d\n");
    EXPECT_EQ(console(), u"EFI stub: WARNING: w\r\nEFI stub: Booting 2\r\nEFI stub: DEBUG: d\r\n");
}

TEST_F(EfiLogTest, UnmarkedAndContinuationMessagesAlwaysPrintWithoutPrefix) {
    for (int32_t threshold : {0, 4, 5, 10}) {
        log_threshold = threshold;
        output_calls.clear();
        EXPECT_EQ(stub_log("mode %d\n", 3), 7);
        EXPECT_EQ(stub_log(STUB_LOG_CONT "more"), 4);
        EXPECT_EQ(console(), u"mode 3\r\nmore");
    }
    // Level 0 prints at the default threshold; a marker with another
    // character is kept as text.
    output_calls.clear();
    EXPECT_EQ(stub_log("\001"
                       "0"
                       "emergency"),
              9);
    EXPECT_EQ(stub_log("\001"
                       "9"
                       "x"),
              3);
    EXPECT_EQ(console(), u"EFI stub: emergency\u0001"
                         u"9x");
}

TEST_F(EfiLogTest, MessagesBeyond255BytesAreCut) {
    std::string exact(255, 'a');
    EXPECT_EQ(stub_log("%s", exact.c_str()), 255);
    EXPECT_EQ(console(), widen(exact));

    output_calls.clear();
    std::string longer(256, 'b');
    EXPECT_EQ(stub_log(STUB_LOG_ERR "%s", longer.c_str()), -1);
    EXPECT_EQ(console(), u"EFI stub: " + widen(std::string(255, 'b')) + u"[Message truncated]\r\n");
}

TEST_F(EfiLogTest, LongLineReachesTheConsoleInChunks) {
    std::string line(300, 'x');
    conout_write_utf8(line.c_str());
    ASSERT_EQ(output_calls.size(), 3u);
    EXPECT_EQ(output_calls[0].size(), 126u);
    EXPECT_EQ(output_calls[1].size(), 126u);
    EXPECT_EQ(output_calls[2].size(), 48u);
    EXPECT_EQ(console(), widen(line));

    // A pair or CR LF that arrives with 125 units pending still fits.
    output_calls.clear();
    std::string tail = std::string(125, 'y') + "\xF0\x9F\x98\x80" + std::string(125, 'y') + "\n";
    conout_write_utf8(tail.c_str());
    ASSERT_EQ(output_calls.size(), 2u);
    EXPECT_EQ(output_calls[0].size(), 127u);
    EXPECT_EQ(output_calls[1].size(), 127u);
    EXPECT_EQ(output_calls[1].substr(125), u"\r\n");

    output_calls.clear();
    conout_write_utf8("");
    EXPECT_TRUE(output_calls.empty());
}

TEST_F(EfiLogTest, Utf8Decoding) {
    struct Case {
        const char *bytes;
        std::u16string units;
    } cases[] = {
        {"\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"\xC0\x80", u"\x00C0\x0080"},            // overlong
        {"\xED\xA0\x80", u"\x00ED\x00A0\x0080"},  // a surrogate
        {"\xC3\xA9\xE2\x82\xAC", u"\x00E9\x20AC"},
        {"\xF4\x90\x80\x80", u"\x00F4\x0090\x0080\x0080"},  // above U+10FFFF
        {"\x80"
         "a",
         u"\x0080"
         u"a"},                                                       // stray continuation
        {"\xF8\x88\x80\x80\x80", u"\x00F8\x0088\x0080\x0080\x0080"},  // five leading ones
        {"\xE2\x82", u"\x00E2\x0082"},                                // cut short by the end
        {"\xF0\x90\x80\x80", u"\xD800\xDC00"},                        // U+10000
        {"a\nb", u"a\r\nb"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        output_calls.clear();
        conout_write_utf8(c.bytes);
        EXPECT_EQ(console(), c.units);
    }
}

TEST_F(EfiLogTest, FormatMessageIsSnprintf) {
    char buffer[8];
    EXPECT_EQ(format_message(buffer, sizeof(buffer), "%s-%d", "abcdef", 42), 9);
    EXPECT_STREQ(buffer, "abcdef-");
}

// ---- the firmware-call layer ---------------------------------------------

}  // namespace
extern uint32_t (*firmware32_host_call)(uint64_t function, const uint32_t *words);
namespace {

std::vector<uint64_t> received;

EFI_STATUS EFIAPI ten_arguments(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f, uint64_t g,
                                uint64_t h, uint64_t i, uint64_t j) {
    received = {a, b, c, d, e, f, g, h, i, j};
    return EFI_NOT_FOUND;
}

TEST(FirmwareCall, NativeCallPassesEveryArgument) {
    firmware_is_native = 1;
    firmware_arg args[10];
    for (int i = 0; i < 10; i++) args[i] = i % 2 ? fw_u64(0x1111111100000000ull * (i + 1)) : fw_word(i + 100);
    EXPECT_EQ(firmware_call((uint64_t)(uintptr_t)ten_arguments, 10, args), EFI_NOT_FOUND);
    ASSERT_EQ(received.size(), 10u);
    for (int i = 0; i < 10; i++) EXPECT_EQ(received[i], args[i].value);
    EXPECT_EQ(firmware_call((uint64_t)(uintptr_t)ten_arguments, 11, args), EFI_INVALID_PARAMETER);
}

TEST(FirmwareCall, TableMembersInBothWidths) {
    uint8_t table[0x48] = {};
    uint64_t native = 0x1122334455667788ull;
    uint32_t narrow = 0x99aabbcc;
    memcpy(table + 0x40, &native, 8);
    memcpy(table + 0x2c, &narrow, 4);
    firmware_is_native = 1;
    EXPECT_EQ(firmware_read_word(table, SYSTEM_TABLE_CON_OUT, SYSTEM_TABLE32_CON_OUT), native);
    firmware_is_native = 0;
    EXPECT_EQ(firmware_read_word(table, SYSTEM_TABLE_CON_OUT, SYSTEM_TABLE32_CON_OUT), narrow);
    firmware_is_native = 1;
}

// The 32-bit firmware the host thunk calls instead of leaving long mode.
struct Firmware32Call {
    uint64_t function;
    std::vector<uint32_t> words;
};
std::vector<Firmware32Call> calls32;
uint32_t status32;

uint32_t record_firmware32_call(uint64_t function, const uint32_t *words) {
    calls32.push_back({function, std::vector<uint32_t>(words, words + FIRMWARE32_MAX_WORDS)});
    return status32;
}

TEST(FirmwareCall, ThirtyTwoBitCallsPassArgumentWords) {
    firmware32_host_call = record_firmware32_call;
    firmware_is_native = 0;
    constexpr uint64_t FUNCTION = 0x8765abcd;
    struct Case {
        const char *name;
        std::vector<firmware_arg> args;
        std::vector<uint32_t> words;  // empty: refused, the firmware is not called
    };
    const Case cases[] = {
        {"no arguments", {}, {0, 0, 0, 0, 0, 0, 0, 0}},
        // HashLogExtendEvent: This, Flags, DataToHash, DataToHashLen, Event.
        {"eight words, 64-bit values low word first",
         {fw_word(0x11), fw_u64(0), fw_u64(0xfedcba9876543210ull), fw_u64(0x1234), fw_ptr((void *)0x80001000)},
         {0x11, 0, 0, 0x76543210, 0xfedcba98, 0x1234, 0, 0x80001000}},
        {"a 64-bit value after a word", {fw_word(7), fw_u64(0x100000000ull)}, {7, 0, 1, 0, 0, 0, 0, 0}},
        {"nine words", {fw_u64(1), fw_u64(2), fw_u64(3), fw_u64(4), fw_word(5)}, {}},
        {"ten word arguments", std::vector<firmware_arg>(10, fw_word(1)), {}},
        {"a word that needs more than 32 bits", {fw_word(0x100000000ull)}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        calls32.clear();
        status32 = 0;
        EFI_STATUS status = firmware_call(FUNCTION, (uint32_t)c.args.size(), c.args.data());
        if (c.words.empty()) {
            EXPECT_EQ(status, EFI_INVALID_PARAMETER);
            EXPECT_TRUE(calls32.empty());
            continue;
        }
        EXPECT_EQ(status, EFI_SUCCESS);
        ASSERT_EQ(calls32.size(), 1u);
        EXPECT_EQ(calls32[0].function, FUNCTION);
        EXPECT_EQ(calls32[0].words, c.words);
    }
    // A member read from a 32-bit table; the status comes back widened, bit
    // 31 moved to bit 63.
    const uint32_t table32[2] = {0x1234, (uint32_t)FUNCTION};
    status32 = 0x8000000Eu;
    calls32.clear();
    EXPECT_EQ(firmware_call_member(table32, 8, 4, fw_word(3)), 0x800000000000000Eull);
    ASSERT_EQ(calls32.size(), 1u);
    EXPECT_EQ(calls32[0].function, FUNCTION);
    firmware_is_native = 1;
    firmware32_host_call = nullptr;
}

TEST(FirmwareCall, WidenedStatuses) {
    EXPECT_EQ(widen_status32(0x8000000Eu), 0x800000000000000Eull);
    EXPECT_EQ(widen_status32(0x80000003u), EFI_UNSUPPORTED);
    EXPECT_EQ(widen_status32(0), EFI_SUCCESS);
    EXPECT_EQ(widen_status32(4), EFI_WARN_BUFFER_TOO_SMALL);
}

}  // namespace

// The image's copy routines, and memcpy's refusal to copy forward over an
// overlap.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "../../memory-primitive-cases.h"
#include "hw-models.h"
#include "kernel-image/core/console.h"
#include "kernel-image/core/mem.h"
#include "kernel-image/core/serial.h"

namespace {

// Routes the image's port writes to a modelled UART, so that a test can check both the bytes
// copied and whether a warning was printed.
struct KernelMemTest : ::testing::Test {
    HardwareModels hw;
    void SetUp() override {
        early_console = {};
        hw.install();
        setup_serial_port(0x3F8, 9600);  // the warning's only witness
        // Drops whatever the port setup itself sent, since tests compare the whole transmitted
        // text.
        hw.uart.transmitted.clear();
    }
    // The console and port tables are globals while hw goes away with the fixture, so both are
    // cleared for the next test.
    void TearDown() override {
        early_console = {};
        port_io = {};
    }
};

TEST_F(KernelMemTest, OverlappingForwardCopyWarnsOnceAndShiftsCorrectly) {
    char bytes[] = "abcdefgh";
    // The ranges share bytes 1 to 3. A forward byte copy would read back what it had just written
    // and give "aaaaafgh"; a right one moves "abcd" up by one. The exact comparison of the output
    // below also shows that there was a single warning.
    kernel_memcpy(bytes + 1, bytes, 4);
    EXPECT_STREQ(bytes, "aabcdfgh");
    EXPECT_EQ(hw.uart.transmitted, "\r\n\r\nAvoiding potentially unsafe overlapping memcpy()!\r\n\r\n");
}

TEST_F(KernelMemTest, CopiesWithoutForwardOverlapAreSilent) {
    // 37 bytes are four 8-byte words and 5 more, so both the word part and the tail are copied.
    std::vector<uint8_t> source(37), dest(37, 0);
    std::iota(source.begin(), source.end(), 1);
    EXPECT_EQ(kernel_memcpy(dest.data(), source.data(), source.size()), dest.data());
    EXPECT_EQ(dest, source);

    // Destination below the source: the forward word copy is safe.
    std::vector<uint8_t> buffer(40);
    std::iota(buffer.begin(), buffer.end(), 0);
    kernel_memcpy(buffer.data(), buffer.data() + 3, 30);
    for (int i = 0; i < 30; i++) EXPECT_EQ(buffer[i], i + 3);

    // Adjacent but not overlapping.
    char bytes[] = "abcdefgh";
    // The source ends exactly where the destination begins, so an overlap test that also counted
    // equality would warn here.
    kernel_memcpy(bytes + 4, bytes, 4);
    EXPECT_STREQ(bytes, "abcdabcd");
    EXPECT_EQ(hw.uart.transmitted, "");
}

TEST_F(KernelMemTest, MoveAndFill) {
    // Distances below, at and just above one 8-byte word, and one beyond two words. The largest,
    // 17 + 40, stays inside the 64 bytes.
    for (size_t shift : {1, 7, 8, 9, 17}) {
        std::vector<uint8_t> up(64), down(64);
        std::iota(up.begin(), up.end(), 0);
        std::iota(down.begin(), down.end(), 0);
        // Here the destination is above the source, so the bytes have to be read before they are
        // overwritten; the next call covers the other direction.
        kernel_memmove(up.data() + shift, up.data(), 40);
        kernel_memmove(down.data(), down.data() + shift, 40);
        for (size_t i = 0; i < 40; i++) {
            EXPECT_EQ(up[i + shift], i);
            EXPECT_EQ(down[i], i + shift);
        }
    }
    uint8_t fill[19];
    std::memset(fill, 0, sizeof(fill));
    // Only the low byte of 0x1ab is stored. The fill starts one byte in and covers 17, so bytes 0
    // and 18 stay as guards against writing too far on either side.
    EXPECT_EQ(kernel_memset(fill + 1, 0x1ab, 17), fill + 1);
    EXPECT_EQ(fill[0], 0);
    for (int i = 1; i < 18; i++) EXPECT_EQ(fill[i], 0xab);
    EXPECT_EQ(fill[18], 0);
    EXPECT_EQ(hw.uart.transmitted, "");
}

using memory_cases::Layout;

// Every size class, alignment and overlap direction, byte for byte.
TEST_F(KernelMemTest, EverySizeAlignmentAndOverlap) {
    memory_cases::check_copies(kernel_memcpy, Layout::Apart);
    memory_cases::check_copies(kernel_memcpy, Layout::DestBelowOverlapping);
    // Checked before the warned layout runs, because its messages would hide one printed wrongly
    // by the two layouts above.
    EXPECT_EQ(hw.uart.transmitted, "");
    // The warned path copies the bytes right too.
    memory_cases::check_copies(kernel_memcpy, Layout::DestAboveOverlapping);
    // Searches instead of comparing, since many overlapping copies have run and each may have
    // added a message.
    EXPECT_NE(hw.uart.transmitted.find("Avoiding potentially unsafe overlapping memcpy()!"), std::string::npos);
    hw.uart.transmitted.clear();

    memory_cases::check_copies(kernel_memmove, Layout::Apart);
    memory_cases::check_copies(kernel_memmove, Layout::DestBelowOverlapping);
    memory_cases::check_copies(kernel_memmove, Layout::DestAboveOverlapping);
    memory_cases::check_fills(kernel_memset);
    EXPECT_EQ(hw.uart.transmitted, "");
}

// Around every length and distance where the routines change method.
TEST_F(KernelMemTest, EveryChangeOfMethod) {
    memory_cases::check_method_edge_copies(kernel_memcpy, Layout::Apart);
    memory_cases::check_method_edge_copies(kernel_memcpy, Layout::DestBelowOverlapping);
    EXPECT_EQ(hw.uart.transmitted, "");
    // The upward overlap is tried with memmove only; kernel_memcpy would warn on it and spoil the
    // check for silence at the end.
    for (Layout layout : {Layout::Apart, Layout::DestBelowOverlapping, Layout::DestAboveOverlapping})
        memory_cases::check_method_edge_copies(kernel_memmove, layout);
    memory_cases::check_method_edge_fills(kernel_memset);
    EXPECT_EQ(hw.uart.transmitted, "");
}

}  // namespace

// The early console against a 16550 register model, a CRT controller model
// and a text buffer standing in for video memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot-page-fixture.h"
#include "halt-seam.h"
#include "hw-models.h"
#include "kernel-image/core/boot-params.h"
#include "kernel-image/core/console.h"
#include "kernel-image/core/serial.h"
#include "kernel-image/core/vga.h"

namespace {

struct KernelConsoleTest : BootPageTest {
    std::vector<uint8_t> screen;

    // The console tests start where the core does: no console set up yet and
    // the UART as the firmware left it.
    void SetUp() override {
        BootPageTest::SetUp();
        early_console = {};
        hw.uart = {};
    }
    // An 80x25 colour text screen whose cells hold attribute 0x07 and '.'.
    void set_screen(uint32_t columns = 80, uint32_t rows = 25) {
        screen.assign(2 * columns * rows, 0);
        for (size_t i = 0; i < screen.size(); i += 2) {
            screen[i] = '.';
            screen[i + 1] = 0x07;
        }
        console_select_video(3, columns, rows);
        early_console.video_memory = (uintptr_t)screen.data();
    }
    char cell(uint32_t x, uint32_t y) const { return (char)screen[2 * (y * early_console.screen_columns + x)]; }
    bool attributes_intact() const {
        for (size_t i = 1; i < screen.size(); i += 2)
            if (screen[i] != 0x07) return false;
        return true;
    }
};

// The divisor is 115200 over the rate: 9600 gives 12, 38400 gives 3, 57600 gives 2. It is not
// looked at when the port is 0.
struct SerialCase {
    const char *line;
    uint16_t port;  // 0: no serial console
    uint32_t divisor;
};

TEST_F(KernelConsoleTest, SerialPortAndRateFromOptions) {
    const SerialCase cases[] = {
        {"earlyprintk=serial", 0x3F8, 12},
        {"earlyprintk=serial,ttyS1,115200", 0x2F8, 1},
        {"earlyprintk=ttyS0,38400", 0x3F8, 3},
        {"earlyprintk=,ttyS1", 0x2F8, 12},
        {"earlyprintk=serial,0x2e8,57600", 0x2E8, 2},
        {"earlyprintk=serial,0x0,57600", 0x3F8, 2},
        {"earlyprintk=serial,ttyS", 0x3F8, 12},
        {"earlyprintk=vga console=uart8250,io,0x3f8,115200", 0x3F8, 1},
        {"console=uart,io,0x2f8,0", 0x2F8, 12},
        {"earlyprintk=ttyS1 console=uart,io,0x3f8,57600", 0x2F8, 12},
        {"console=ttyS0,115200", 0, 0},
        {"console=uart,io,0", 0, 0},
        {"earlyprintk=vga", 0, 0},
        {"quiet", 0, 0},
        // A rate above the UART clock still leaves a working divisor.
        {"earlyprintk=serial,ttyS0,230400", 0x3F8, 1},
        {"console=uart8250,io,0x3f8,921600", 0x3F8, 1},
        // One below 2 baud: clamped to the latch's 16 bits, not cut to them
        // (115200 would be written as 0xc200).
        {"earlyprintk=serial,ttyS0,1", 0x3F8, 0xffff},
        {"earlyprintk=serial,ttyS0,2", 0x3F8, 57600},
        {"console=uart,io,0x2f8,1", 0x2F8, 0xffff},
        // A port number past 0xffff names no port: refused, not cut to
        // 16 bits (0x103f8 is not 0x3f8).
        {"earlyprintk=serial,0xfff0,115200", 0xFFF0, 1},
        {"earlyprintk=serial,0x103f8,115200", 0, 0},
        {"earlyprintk=serial,0x10000", 0, 0},
        {"earlyprintk=serial,0x100000000002f8", 0, 0},
        {"earlyprintk=serial,0x102f8 console=uart,io,0x2f8,57600", 0x2F8, 2},
        {"console=uart,io,0x103f8,115200", 0, 0},
        {"console=uart8250,io,65536", 0, 0},
    };
    for (const SerialCase &c : cases) {
        SCOPED_TRACE(c.line);
        early_console = {};
        hw.uart = {};
        hw.uart.base = c.port ? c.port : 0x3F8;
        set_command_line(c.line);
        setup_early_console_from_options();
        EXPECT_EQ(early_console.serial_base, c.port);
        if (!c.port) {
            EXPECT_TRUE(hw.uart.divisors_programmed.empty());
            continue;
        }
        ASSERT_EQ(hw.uart.divisors_programmed.size(), 1u);
        EXPECT_EQ(hw.uart.divisors_programmed[0], c.divisor);
        EXPECT_EQ(hw.uart.lcr, 0x03);
        EXPECT_EQ(hw.uart.ier, 0);
        EXPECT_EQ(hw.uart.fcr, 0);
        EXPECT_EQ(hw.uart.mcr, 0x03);
        EXPECT_EQ(hw.stray_accesses, 0u);
    }
}

TEST_F(KernelConsoleTest, ConsoleWithoutRateKeepsTheFirmwaresDivisor) {
    hw.uart.dll = 1;  // programmed by the firmware for 115200
    hw.uart.lcr = 0x03;
    set_command_line("console=uart,io,0x3f8");
    setup_early_console_from_options();
    ASSERT_EQ(hw.uart.divisors_programmed.size(), 2u);  // the read-back, then the set-up
    // The rate is recovered from the latch, 115200 / 1 = 115200, and programming that rate gives
    // divisor 1 again.
    EXPECT_EQ(hw.uart.divisors_programmed[1], 1u);
    EXPECT_EQ(early_console.serial_base, 0x3F8u);
}

TEST_F(KernelConsoleTest, UnprogrammedDivisorLatchFallsBackToDefaultRate) {
    set_command_line("console=uart8250,io,0x3f8");
    setup_early_console_from_options();  // latch reads 0: no division by it
    ASSERT_FALSE(hw.uart.divisors_programmed.empty());
    EXPECT_EQ(hw.uart.divisors_programmed.back(), 12u);
}

TEST_F(KernelConsoleTest, SetupWithRateZeroUsesDefault) {
    setup_serial_port(0x3F8, 0);
    ASSERT_EQ(hw.uart.divisors_programmed.size(), 1u);
    EXPECT_EQ(hw.uart.divisors_programmed[0], 12u);
}

TEST_F(KernelConsoleTest, SerialTurnsLineFeedsIntoCarriageReturnLineFeed) {
    setup_serial_port(0x3F8, 9600);
    console_write_string("one\ntwo\r\n");
    // A carriage return is added before every line feed without looking at what precedes it, so an
    // existing CR LF comes out as CR CR LF.
    EXPECT_EQ(hw.uart.transmitted, "one\r\ntwo\r\r\n");
}

TEST_F(KernelConsoleTest, BusyTransmitterCostsBoundedPollsAndTheByteIsSentAnyway) {
    setup_serial_port(0x3F8, 9600);
    hw.uart.transmitter_ready = false;
    uart_send_char('z');
    // The wait for the transmitter gives up after 65535 status reads, so a dead or absent UART
    // delays the output but cannot hang the boot.
    EXPECT_EQ(hw.uart.lsr_reads, 65535u);
    EXPECT_EQ(hw.uart.transmitted, "z");
}

TEST_F(KernelConsoleTest, NothingConfiguredWritesNowhere) {
    console_write_string("lost\n");
    EXPECT_EQ(hw.uart.transmitted, "");
    EXPECT_EQ(hw.uart.lsr_reads, 0u);
    EXPECT_EQ(hw.crtc.cursor(), 0u);
}

TEST_F(KernelConsoleTest, WrapScrollAndCursorOnTheLastRow) {
    set_screen();
    // Starts in the last cell: "a" fills it and the wrap scrolls once, "b" then lands on row 24,
    // and the newline scrolls a second time before "cd".
    params.screen_info.orig_x = 79;
    params.screen_info.orig_y = 24;
    screen[2 * (1 * 80 + 5)] = 'R';  // two scrolls push row 1 off the top
    screen[2 * (3 * 80 + 7)] = 'S';  // row 3 ends on row 1
    console_write_string("ab\ncd");

    EXPECT_EQ(params.screen_info.orig_x, 2);
    EXPECT_EQ(params.screen_info.orig_y, 24);
    EXPECT_EQ(hw.crtc.cursor(), 24u * 80 + 2);
    EXPECT_EQ(cell(79, 22), 'a');  // written on row 24, then two scrolls
    EXPECT_EQ(cell(0, 23), 'b');   // after the wrap, then one scroll
    EXPECT_EQ(cell(0, 24), 'c');
    EXPECT_EQ(cell(1, 24), 'd');
    EXPECT_EQ(cell(2, 24), ' ');  // the blanked last row
    // This row was blanked by the first scroll, received "b" in column 0 and moved up with the
    // second, so its other cells are spaces and not dots.
    EXPECT_EQ(cell(79, 23), ' ');
    EXPECT_EQ(cell(7, 1), 'S');
    EXPECT_EQ(cell(5, 0), '.');  // 'R' scrolled off
    EXPECT_TRUE(attributes_intact());
}

TEST_F(KernelConsoleTest, NewlinesAndCursorMidScreen) {
    set_screen(40, 10);
    params.screen_info.orig_x = 3;
    params.screen_info.orig_y = 2;
    console_write_string("x\ny");
    EXPECT_EQ(cell(3, 2), 'x');
    EXPECT_EQ(cell(0, 3), 'y');
    EXPECT_EQ(params.screen_info.orig_x, 1);
    EXPECT_EQ(params.screen_info.orig_y, 3);
    EXPECT_EQ(hw.crtc.cursor(), 3u * 40 + 1);
    // The cursor is a linear cell index, 3 * 40 + 1 = 121, split over two controller registers
    // with the high byte in 14 and the low byte in 15.
    EXPECT_EQ(hw.crtc.registers[14], (3 * 40 + 1) >> 8);
    EXPECT_EQ(hw.crtc.registers[15], (3 * 40 + 1) & 0xff);
}

TEST_F(KernelConsoleTest, MonochromeModeUsesItsControllerAndBuffer) {
    console_select_video(7, 80, 25);
    EXPECT_EQ(early_console.video_memory, 0xB0000u);
    EXPECT_EQ(early_console.crtc_index_port, 0x3B4);
    console_select_video(3, 80, 25);
    EXPECT_EQ(early_console.video_memory, 0xB8000u);
    EXPECT_EQ(early_console.crtc_index_port, 0x3D4);
}

TEST_F(KernelConsoleTest, ScreenNeedsABootParameterPage) {
    set_screen();
    boot_params_ptr = nullptr;
    // The cursor position lives in the page's screen_info, so without a page there is no place to
    // write and the text is dropped.
    console_write_string("no page");
    EXPECT_EQ(cell(0, 0), '.');
}

TEST_F(KernelConsoleTest, ScrollUpMovesRowsAndBlanksTheLast) {
    set_screen(4, 3);
    const char rows[] = "abcdefghijkl";
    for (int i = 0; i < 12; i++) screen[2 * i] = (uint8_t)rows[i];
    vga_scroll_up();
    std::string after;
    for (int i = 0; i < 12; i++) after += (char)screen[2 * i];
    // With 4 columns, "abcd" leaves the top, two rows move up and the last becomes spaces. The
    // attribute bytes of the blanked row must stay 0x07.
    EXPECT_EQ(after, "efghijkl    ");
    EXPECT_TRUE(attributes_intact());
}

TEST_F(KernelConsoleTest, Numbers) {
    setup_serial_port(0x3F8, 9600);
    console_write_hex(0x1234abcd);
    console_write_string("|");
    console_write_decimal(0);
    console_write_string("|");
    console_write_decimal(18446744073709551615ull);
    console_write_string("|");
    // The arguments are value, base and minimum digit count: 5 in base 2 is 101, padded with zeros
    // to 8 digits. Base 36 reaches "z" for 35.
    console_write_number(5, 2, 8);
    console_write_string("|");
    console_write_number(35, 36, 1);
    EXPECT_EQ(hw.uart.transmitted, "000000001234abcd|0|18446744073709551615|00000101|z");
}

TEST_F(KernelConsoleTest, WarningAndFatalFraming) {
    setup_serial_port(0x3F8, 9600);
    report_warning("careful");
    EXPECT_EQ(hw.uart.transmitted, "\r\n\r\ncareful\r\n\r\n");
    hw.uart.transmitted.clear();
    // The call does not return, so it runs inside the halt seam, which lets the test go on and
    // read what was printed before the halt.
    EXPECT_TRUE(halts([] { report_fatal_error("broken"); }));
    EXPECT_EQ(hw.uart.transmitted, "\r\n\r\nbroken\r\n\r\n -- System halted");
}

// The firmware path reaches core code before anyone filled the port table:
// the first access installs the defaults instead of calling through NULL.
TEST_F(KernelConsoleTest, EmptyPortTableGetsDefaultsOnFirstUse) {
    port_io = {};
    // Sets the port directly because setup_serial_port would touch the registers itself; this way
    // the first port access comes from printing.
    early_console.serial_base = 0x3F8;
    report_warning("from the firmware path");
    EXPECT_EQ(port_io.read_byte, &port_read_byte);
    EXPECT_EQ(port_io.write_byte, &port_write_byte);
    EXPECT_EQ(port_io.write_word, &port_write_word);
    // Emptied again to show that a word write, too, can be the access that fills the table.
    port_io = {};
    io_write_word(0x1234, 0x80);
    EXPECT_EQ(port_io.write_word, &port_write_word);
}

}  // namespace

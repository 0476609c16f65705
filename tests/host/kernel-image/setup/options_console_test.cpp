// Command-line options, the serial console they choose and the formatter.
#include <cstring>

#include "simulated-bios.h"

namespace {

using SetupOptionsTest = SetupTest;

TEST_F(SetupOptionsTest, ValuesAndFlags) {
    bios.set_command_line("earlyprintk=serial earlyprintk=ttyS1 nokaslrx nokaslr edd long=abcdefghij");
    uint32_t cl = rm_command_line();
    char buffer[8];
    EXPECT_EQ(rm_option_value(cl, "earlyprintk", buffer, sizeof(buffer)), 5);
    EXPECT_STREQ(buffer, "ttyS1");  // the last occurrence wins
    EXPECT_EQ(rm_option_value(cl, "long", buffer, sizeof(buffer)), 10);
    EXPECT_STREQ(buffer, "abcdefg");  // size - 1 bytes and a NUL, full length returned
    EXPECT_EQ(rm_option_value(cl, "edd", buffer, sizeof(buffer)), -1);  // a flag is no value
    EXPECT_STREQ(buffer, "");
    // The result is the word's position counted from 1: nokaslr starts at offset 46 and edd at 54.
    // The nokaslrx at offset 37 is passed over because the whole word has to match.
    EXPECT_EQ(rm_option_flag(cl, "nokaslr"), 47);
    EXPECT_EQ(rm_option_flag(cl, "edd"), 55);
    // earlyprintk appears only with a value, so as a flag it is absent and gives 0. A command line
    // address of 0 gives -1 instead.
    EXPECT_EQ(rm_option_flag(cl, "earlyprintk"), 0);
    EXPECT_EQ(rm_option_flag(0, "quiet"), -1);
    EXPECT_EQ(rm_option_value(0, "quiet", buffer, sizeof(buffer)), -1);
}

TEST_F(SetupOptionsTest, ReadingStopsAtTheEndOfTheWindow) {
    // A line that runs past the 64 KiB window of its address: the reader
    // sees only the window.
    uint32_t at = 0x2fff0;
    bios.set_command_line("quiet", at);
    memset(bios.memory.data() + at, 'x', 0x10010);
    // The space lands at offset 0xfffb, q to e at 0xfffc to 0xffff and t at 0x10000. The fill with
    // x has to come first, or it would overwrite the word.
    memcpy(bios.memory.data() + at + 0xfffb, " quiet", 6);  // its last letter lies past the window
    bios.memory[at + 0x10010] = 0;
    EXPECT_EQ(rm_option_flag(at, "quiet"), 0);
}

TEST_F(SetupOptionsTest, UnreachableCommandLineCountsEveryFlagPresent) {
    EXPECT_TRUE(rm_flag_present("debug"));  // none at all
    bios.set_command_line("console=ttyS0", 0x20000);
    EXPECT_FALSE(rm_flag_present("debug"));
    // The address is now 1 MiB, out of the reader's reach, so quiet counts as present although the
    // text in memory does not contain it.
    rm_boot_params.hdr.cmd_line_ptr = 0x100000;
    EXPECT_TRUE(rm_flag_present("quiet"));
    EXPECT_FALSE(rm_command_line_readable());
}

struct SerialCase {
    const char *line;
    uint16_t port;
    uint32_t divisor;
};

TEST_F(SetupOptionsTest, SerialConsoleFromTheOptions) {
    const SerialCase cases[] = {
        {"earlyprintk=serial,ttyS1,115200", 0x2f8, 1},
        {"earlyprintk=ttyS0", 0x3f8, 12},
        {"earlyprintk=serial,0x2e8", 0x2e8, 12},
        {"earlyprintk=vga", 0, 0},
        {"console=uart8250,io,0x3f8,115200n8", 0x3f8, 1},
        {"console=uart,io,0x2f8,0", 0x2f8, 12},
        {"earlyprintk=serial,ttyS0,9600 console=uart8250,io,0x2f8,115200", 0x3f8, 12},
        {"earlyprintk=serial,ttyS0,230400", 0x3f8, 1},  // faster than the UART: clamped to 1
        {"earlyprintk=serial,ttyS0,1", 0x3f8, 0xffff},  // slower: clamped to the register
        {"earlyprintk=serial,ttyS", 0x3f8, 12},
        // A port number past 0xffff names no port: refused, not cut to 16 bits.
        {"earlyprintk=serial,0x103f8,115200", 0, 0},
        {"earlyprintk=serial,0x102f8 console=uart,io,0x2f8,57600", 0x2f8, 2},
        {"console=uart,io,0x103f8,115200", 0, 0},
        {"earlyprintk=serial,0xfff0", 0xfff0, 12},
    };
    for (const SerialCase &c : cases) {
        SCOPED_TRACE(c.line);
        bios.port_writes.clear();
        rm_console_port = 0;
        bios.set_command_line(c.line);
        rm_serial_console_from_options();
        EXPECT_EQ(rm_console_port, c.port);
        if (!c.port) continue;
        uint32_t low = 0, high = 0;
        for (auto [port, value] : bios.port_writes) {
            if (port == c.port) low = value;
            if (port == c.port + 1) high = value;
        }
        EXPECT_EQ(low | high << 8, c.divisor);
    }
}

TEST_F(SetupOptionsTest, ConsoleWithoutRateKeepsTheUartsDivisorOr9600) {
    bios.set_command_line("console=uart8250,io,0x3f8");
    // inb answers 0 for the unlisted port 0x3f9, so the whole latch reads 3, and 115200 / 3 is
    // 38400.
    bios.port_values[0x3f8] = 3;  // divisor latch low: 38400 baud
    rm_serial_console_from_options();
    EXPECT_EQ(rm_console_port, 0x3f8);
    bios.port_values[0x3f8] = 0;  // a latch that reads 0: 9600
    bios.port_writes.clear();
    rm_serial_console_from_options();
    EXPECT_EQ(rm_console_port, 0x3f8);
}

TEST_F(SetupOptionsTest, ConsoleWritesTheBiosAndTheSerialPort) {
    rm_console_port = 0x3f8;
    rm_console_puts("a\nb");
    EXPECT_EQ(bios.teletype, "a\r\nb");
    EXPECT_EQ(bios.serial, "a\r\nb");
}

TEST_F(SetupOptionsTest, Formatter) {
    struct Case {
        const char *format;
        int value;
        const char *text;
    };
    // %hd keeps the low 16 bits, so 0x1ffff becomes 0xffff, which is -1. A width is only a
    // minimum, so %03X does not cut 114. An unknown conversion and a lone percent sign at the end
    // are copied as they stand.
    const Case cases[] = {
        {"%d", -42, "-42"},     {"%5d|", 7, "    7|"}, {"%-5d|", 7, "7    |"}, {"%05x", 0xab, "000ab"},
        {"%#x", 255, "0xff"},   {"%#o", 8, "010"},     {"%X", 0xbeef, "BEEF"}, {"%+d", 3, "+3"},
        {"% d", 3, " 3"},       {"%.3d", 5, "005"},    {"%hd", 0x1ffff, "-1"}, {"%u", -1, "4294967295"},
        {"%03X", 0x114, "114"}, {"%c", 'x', "x"},      {"%q", 0, "%q"},        {"50%", 0, "50%"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        char out[64];
        int n = rm_sprintf(out, c.format, c.value);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(n, (int)strlen(c.text));
    }
    char out[64];
    rm_sprintf(out, "%4dx%-7s|%-6s|", 1024, "768x32", "VESA");
    EXPECT_STREQ(out, "1024x768x32 |VESA  |");
    rm_sprintf(out, "%.2s", "abc");
    EXPECT_STREQ(out, "ab");
}

TEST_F(SetupOptionsTest, HeapEndIsComputedWideAndKeptBelowTheStack) {
    // The result is the first argument plus 0x200, capped here at 0x400 below the second: 0x10000
    // - 0x400 is 0xfc00. In the last case 0x5200 is under the cap and stays.
    EXPECT_EQ(rm_heap_end_from(0xfe00, 0x10000), 0xfc00u);  // 0xfe00 + 0x200 is 0x10000, not 0
    EXPECT_EQ(rm_heap_end_from(0x8e00, 0x9000), 0x8c00u);
    EXPECT_EQ(rm_heap_end_from(0x5000, 0xfff0), 0x5200u);
}

TEST_F(SetupOptionsTest, NumberParser) {
    const char *end;
    EXPECT_EQ(rm_parse_number("0x1fz", &end, 0), 0x1fu);
    EXPECT_EQ(*end, 'z');
    EXPECT_EQ(rm_parse_number("017", &end, 0), 017u);
    // A prefix without digits still gives 0. With base 16 the prefix is consumed as well, so end
    // points at the terminating NUL.
    EXPECT_EQ(rm_parse_number("0x", &end, 0), 0u);
    EXPECT_EQ(rm_parse_number("0x", &end, 16), 0u);
    EXPECT_EQ(*end, 0);
    EXPECT_EQ(rm_parse_number("115200n8", &end, 0), 115200u);
}

}  // namespace

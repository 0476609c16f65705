#include "rm-setup.h"

uint16_t rm_console_port;
rm_port_io_table rm_port_io;

void rm_io_delay(void) { rm_port_io.outb(0, 0x80); }

static void serial_putc(char c) {
    // A transmitter that never reports empty still gets the character.
    for (uint32_t polls = 0xffff; polls && !(rm_port_io.inb(rm_console_port + 5) & 0x20); polls--)
        asm volatile("pause");
    rm_port_io.outb((uint8_t)c, rm_console_port);
}

void rm_console_putc(char c) {
    // The recursion sends the carriage return to both screen and UART ahead of the line feed, so
    // callers write a plain '\n'.
    if (c == '\n') rm_console_putc('\r');
    rm_regs regs;
    rm_regs_clear(&regs);
    regs.ebx = 0x0007;
    regs.ecx = 1;
    // The cast keeps a character of 0x80 or more from sign-extending over AH, which holds the
    // teletype function 0x0e.
    regs.eax = 0x0e00 | (uint8_t)c;
    rm_bios_call(0x10, &regs, nullptr);
    if (rm_console_port) serial_putc(c);
}

void rm_console_puts(const char *s) {
    while (*s) rm_console_putc(*s++);
}

// The buffer lives on the stack, and the stack has only 0x400 bytes below
// its start before the heap (or, with an ancient loader, the program's own
// data) begins, BIOS calls running on it too: 1024 bytes would overrun it by
// themselves. The longest text any caller formats (the CPU-level lines, a
// video menu row) is under 40 bytes.
constexpr int PRINT_BUFFER_BYTES = 128;

int rm_format_print(const char *format, ...) {
    char buffer[PRINT_BUFFER_BYTES];
    va_list args;
    va_start(args, format);
    int length = rm_vformat(buffer, format, args);
    va_end(args);
    rm_console_puts(buffer);
    return length;
}

int rm_sprintf(char *buffer, const char *format, ...) {
    va_list args;
    va_start(args, format);
    int length = rm_vformat(buffer, format, args);
    va_end(args);
    return length;
}

void rm_serial_program(uint16_t port, uint32_t baud) {
    rm_port_io.outb(0x03, port + 3);  // 8 data bits, no parity, 1 stop bit
    rm_port_io.outb(0x00, port + 1);  // no interrupts
    rm_port_io.outb(0x00, port + 2);  // no FIFO
    rm_port_io.outb(0x03, port + 4);  // DTR and RTS
    // The divisor register holds 1..0xffff: rates above 115200 take the
    // fastest, rates below 2 the slowest.
    uint32_t divisor = baud ? 115200 / baud : 0xffff;
    // 9600 baud gives 12 and needs no clamp; 230400 gives 0 and is raised to 1.
    if (divisor == 0) divisor = 1;
    if (divisor > 0xffff) divisor = 0xffff;
    uint8_t lcr = rm_port_io.inb(port + 3);
    // With bit 7 of the line control register set, port and port + 1 address the divisor latch
    // instead of data and interrupt enable. It has to be cleared again below, or characters would
    // land in the divisor.
    rm_port_io.outb(lcr | 0x80, port + 3);
    rm_port_io.outb((uint8_t)divisor, port);
    rm_port_io.outb((uint8_t)(divisor >> 8), port + 1);
    rm_port_io.outb(lcr & ~0x80, port + 3);
    // Set last, so that no character is sent to a half-programmed UART.
    rm_console_port = port;
}

// I/O ports are 16 bits wide: a larger number names no port (cut to 16 bits
// it would name some other device's).
constexpr uint64_t IO_PORT_MAX = 0xffff;
static uint16_t port_or_none(uint64_t number) { return number > IO_PORT_MAX ? 0 : (uint16_t)number; }

static uint32_t read_baud(const char *s, const char **end) {
    // A parsed 0 becomes 9600 here; passed on as it is, it would select the slowest divisor.
    uint32_t baud = (uint32_t)rm_parse_number(s, end, 0);
    return baud ? baud : 9600;
}

static void serial_from_earlyprintk(uint32_t command_line) {
    char arg[32];
    if (rm_option_value(command_line, "earlyprintk", arg, sizeof(arg)) <= 0) return;
    int32_t pos = 0;
    uint16_t port = 0;
    uint32_t baud = 9600;
    if (!rm_strncmp(arg, "serial", 6)) {
        port = 0x3f8;
        pos = 6;
    }
    const char *e = arg + pos;
    if (pos == 6 && arg[pos] == ',' && !rm_strncmp(arg + pos + 1, "0x", 2)) {
        uint64_t number = rm_parse_number(arg + pos + 1, &e, 16);
        if (number > IO_PORT_MAX) return;
        port = number ? (uint16_t)number : 0x3f8;
    } else {
        if (arg[pos] == ',') pos++;
        e = arg + pos;
        if (!rm_strncmp(arg + pos, "ttyS", 4)) {
            const char *unit = arg + pos + 4;
            port = *unit == '1' ? 0x2f8 : 0x3f8;
            // Past the unit digit, never past the end of the value.
            e = *unit ? unit + 1 : unit;
        }
    }
    if (*e == ',') e++;
    baud = read_baud(e, &e);
    if (port) rm_serial_program(port, baud);
}

static void serial_from_console(uint32_t command_line) {
    char arg[64];
    if (rm_option_value(command_line, "console", arg, sizeof(arg)) <= 0) return;
    const char *e;
    if (!rm_strncmp(arg, "uart8250,io,", 12))
        e = arg + 12;
    else if (!rm_strncmp(arg, "uart,io,", 8))
        e = arg + 8;
    else
        return;
    uint16_t port = port_or_none(rm_parse_number(e, &e, 0));
    if (!port) return;
    uint32_t baud;
    if (*e == ',' && (e[1] >= '0' && e[1] <= '9')) {
        baud = read_baud(e + 1, &e);
    } else {
        // No rate given: keep what the UART runs at. A divisor latch that
        // reads 0 is no rate at all; 9600 then, as for a missing number.
        uint8_t lcr = rm_port_io.inb(port + 3);
        rm_port_io.outb(lcr | 0x80, port + 3);
        uint32_t divisor = rm_port_io.inb(port) | (uint32_t)rm_port_io.inb(port + 1) << 8;
        rm_port_io.outb(lcr & ~0x80, port + 3);
        baud = divisor ? 115200 / divisor : 9600;
    }
    rm_serial_program(port, baud);
}

void rm_serial_console_from_options(void) {
    if (!rm_command_line_readable()) return;
    uint32_t command_line = rm_command_line();
    serial_from_earlyprintk(command_line);
    if (!rm_console_port) serial_from_console(command_line);
}

// Choosing the serial console from earlyprintk= and console=.
#include "cmdline.h"
#include "console.h"
#include "port-io.h"
#include "serial.h"
#include "string-helpers.h"

static uint32_t rate_or_default(uint64_t rate) { return rate ? (uint32_t)rate : SERIAL_DEFAULT_BAUD; }

// I/O ports are 16 bits wide: a larger number names no port (cut to 16 bits
// it would name some other device's).
constexpr uint64_t IO_PORT_MAX = 0xffff;

// earlyprintk=serial | serial,0xPORT[,baud] | [serial,]ttySn[,baud]. Returns
// the port (0: none named, as in earlyprintk=vga, or a number past the last
// port) and its rate.
static uint16_t port_from_earlyprintk(const char *value, uint32_t *baud) {
    const char *at = value;
    uint16_t port = 0;
    bool hex_port = false;

    if (string_starts_with(at, "serial")) {
        port = SERIAL_TTYS0;
        at += 6;
        if (*at == ',') {
            at++;
            hex_port = string_starts_with(at, "0x");
        }
    } else if (*at == ',') {
        at++;
    }

    if (hex_port) {
        char *end;
        uint64_t number = parse_number_auto_base(at, &end, 16);
        if (number > IO_PORT_MAX) return 0;
        if (number) port = (uint16_t)number;
        at = end;
    } else if (string_starts_with(at, "ttyS")) {
        port = at[4] == '1' ? SERIAL_TTYS1 : SERIAL_TTYS0;
        // "ttyS" and its digit; a bare "ttyS" at the end keeps the NUL.
        at += at[4] ? 5 : 4;
    }

    if (*at == ',') at++;
    *baud = rate_or_default(parse_number_auto_base(at, nullptr, 0));
    return port;
}

// The rate the port runs at now, from its divisor latch.
static uint32_t current_rate(uint16_t port) {
    uint8_t lcr = io_read_byte(port + 3);
    io_write_byte(lcr | 0x80, port + 3);
    uint32_t divisor = io_read_byte(port + 0);
    divisor |= (uint32_t)io_read_byte(port + 1) << 8;
    io_write_byte(lcr, port + 3);
    // An unprogrammed latch reads 0: fall back to the default rate.
    return divisor ? UART_CLOCK_BAUD / divisor : SERIAL_DEFAULT_BAUD;
}

void setup_early_console_from_options(void) {
    char earlyprintk[32];
    if (find_option_value("earlyprintk", earlyprintk, sizeof(earlyprintk)) > 0) {
        uint32_t baud;
        uint16_t port = port_from_earlyprintk(earlyprintk, &baud);
        if (port) {
            setup_serial_port(port, baud);
            return;
        }
    }

    if (early_console.serial_base) return;

    char console[64];
    if (find_option_value("console", console, sizeof(console)) <= 0) return;
    const char *at;
    if (string_starts_with(console, "uart8250,io,"))
        at = console + 12;
    else if (string_starts_with(console, "uart,io,"))
        at = console + 8;
    else
        return;

    char *end;
    uint64_t number = parse_number_auto_base(at, &end, 0);
    if (!number || number > IO_PORT_MAX) return;
    uint16_t port = (uint16_t)number;
    uint32_t baud;
    if (*end == ',')
        baud = rate_or_default(parse_number_auto_base(end + 1, nullptr, 0));
    else
        baud = current_rate(port);
    setup_serial_port(port, baud);
}

#include "serial.h"

#include "console.h"
#include "port-io.h"

// 16550 register offsets from the base port.
enum : uint16_t {
    UART_DATA = 0,  // transmit/receive; divisor low byte while DLAB is set
    UART_IER = 1,   // interrupt enable; divisor high byte while DLAB is set
    UART_FCR = 2,
    UART_LCR = 3,
    UART_MCR = 4,
    UART_LSR = 5,
};
constexpr uint8_t LCR_8N1 = 0x03;
constexpr uint8_t LCR_DLAB = 0x80;
constexpr uint8_t MCR_DTR_RTS = 0x03;
constexpr uint8_t LSR_THR_EMPTY = 0x20;
constexpr uint32_t UART_TX_POLLS = 0xffff;
constexpr uint32_t UART_DIVISOR_MAX = 0xffff;

void uart_send_char(char c) {
    uint16_t base = (uint16_t)early_console.serial_base;
    for (uint32_t polls = UART_TX_POLLS; polls; polls--) {
        if (io_read_byte(base + UART_LSR) & LSR_THR_EMPTY) break;
        cpu_relax();
    }
    io_write_byte((uint8_t)c, base + UART_DATA);
}

void setup_serial_port(uint16_t port, uint32_t baud) {
    io_write_byte(LCR_8N1, port + UART_LCR);
    io_write_byte(0, port + UART_IER);
    io_write_byte(0, port + UART_FCR);
    io_write_byte(MCR_DTR_RTS, port + UART_MCR);

    // The latch holds 1..0xffff: a rate above the UART clock would give
    // divisor 0, which the chip reads as 65536, so it takes the fastest real
    // rate (1); one below 2 baud would lose its high bits (115200 written as
    // 0xc200), so it takes the slowest (0xffff).
    if (baud == 0) baud = SERIAL_DEFAULT_BAUD;
    uint32_t divisor = UART_CLOCK_BAUD / baud;
    if (divisor == 0) divisor = 1;
    if (divisor > UART_DIVISOR_MAX) divisor = UART_DIVISOR_MAX;

    uint8_t lcr = io_read_byte(port + UART_LCR);
    io_write_byte(lcr | LCR_DLAB, port + UART_LCR);
    io_write_byte((uint8_t)(divisor & 0xff), port + UART_DATA);
    io_write_byte((uint8_t)((divisor >> 8) & 0xff), port + UART_IER);
    io_write_byte(lcr & ~LCR_DLAB, port + UART_LCR);

    early_console.serial_base = port;
}

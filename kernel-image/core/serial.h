// The 8250-compatible UART of the early console, and choosing it from the
// earlyprintk= and console= options.
#pragma once

#include <stdint.h>

constexpr uint16_t SERIAL_TTYS0 = 0x3F8;
constexpr uint16_t SERIAL_TTYS1 = 0x2F8;
constexpr uint32_t SERIAL_DEFAULT_BAUD = 9600;
constexpr uint32_t UART_CLOCK_BAUD = 115200;  // divisor = 115200 / baud

// Waits (bounded) for an empty transmitter, then writes the byte anyway.
void uart_send_char(char c);
// 8N1, no interrupts or FIFO, DTR+RTS, divisor from the rate; the port
// becomes the serial console. A rate of 0 means the default 9600.
void setup_serial_port(uint16_t port, uint32_t baud);
// earlyprintk=serial[,0xPORT|,ttySn][,baud] | ttySn[,baud]; else
// console=uart8250,io,PORT[,baud] | uart,io,PORT[,baud].
void setup_early_console_from_options(void);

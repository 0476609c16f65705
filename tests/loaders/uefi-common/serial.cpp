/*
 * Formats text, numbers and GUIDs as characters for the first serial port, polling the UART rather
 * than using interrupts. Every formatter ends up in serial_char, which alone touches the hardware.
 * Nothing here programs the baud rate or line format, so the port is used as it was left. No
 * output is buffered.
 */
#include "tests/loaders/uefi-common/serial.h"

#include "tests/loaders/uefi-common/port-io.h"

namespace {

constexpr uint16_t COM1 = 0x3f8;
constexpr uint16_t LINE_STATUS = COM1 + 5;
constexpr uint8_t TRANSMIT_EMPTY = 0x20;

const char HEX_DIGITS[] = "0123456789abcdef";

}  // namespace

void serial_char(char c) {
    // Bounded so that a machine without a UART still finishes its run.
    for (uint32_t spins = 0; spins < 100000; spins++)
        if (port_in8(LINE_STATUS) & TRANSMIT_EMPTY) break;
    // Also reached when the polls run out, so the byte is written even if the transmitter never
    // reported empty.
    port_out8(COM1, (uint8_t)c);
}

// Sends bytes unchanged: a '\n' gains no '\r', so callers that end a line themselves pass both.
void serial_text(const char *text) {
    while (*text) serial_char(*text++);
}

void serial_line(const char *text) {
    serial_text(text);
    serial_text("\r\n");
}

void serial_hex_bytes(const void *data, size_t size) {
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; i++) {
        serial_char(HEX_DIGITS[bytes[i] >> 4]);
        serial_char(HEX_DIGITS[bytes[i] & 0xf]);
    }
}

// Skips leading zero nibbles but stops at shift 0, so zero still prints as 0x0. For 0x1f0 the
// shift falls from 60 to 8, then 1, f and 0 follow.
void serial_hex_u64(uint64_t value) {
    serial_text("0x");
    int shift = 60;
    while (shift > 0 && ((value >> shift) & 0xf) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) serial_char(HEX_DIGITS[(value >> shift) & 0xf]);
}

void serial_decimal(uint64_t value) {
    // Repeated subtraction of powers of ten: IA32 has no 64-bit divide
    // without a compiler runtime, which these images do not link.
    static const uint64_t POWERS[] = {10000000000000000000ull,
                                      1000000000000000000ull,
                                      100000000000000000ull,
                                      10000000000000000ull,
                                      1000000000000000ull,
                                      100000000000000ull,
                                      10000000000000ull,
                                      1000000000000ull,
                                      100000000000ull,
                                      10000000000ull,
                                      1000000000ull,
                                      100000000ull,
                                      10000000ull,
                                      1000000ull,
                                      100000ull,
                                      10000ull,
                                      1000ull,
                                      100ull,
                                      10ull,
                                      1ull};
    bool started = false;
    // For 305, the powers above 100 print nothing, 100 is subtracted three times for '3', 10 gives
    // a '0' kept because started is set, and 1 gives '5'. The power == 1 test makes zero print one
    // digit.
    for (uint64_t power : POWERS) {
        char digit = '0';
        while (value >= power) {
            value -= power;
            digit++;
        }
        if (digit != '0' || started || power == 1) {
            serial_char(digit);
            started = true;
        }
    }
}

void serial_guid(const EFI_GUID &guid) {
    // The integer fields are split high byte first by shifting, since their bytes in memory are
    // little-endian; Data4 is already a byte array and prints in stored order.
    const uint8_t d1[4] = {(uint8_t)(guid.Data1 >> 24), (uint8_t)(guid.Data1 >> 16), (uint8_t)(guid.Data1 >> 8),
                           (uint8_t)guid.Data1};
    const uint8_t d2[2] = {(uint8_t)(guid.Data2 >> 8), (uint8_t)guid.Data2};
    const uint8_t d3[2] = {(uint8_t)(guid.Data3 >> 8), (uint8_t)guid.Data3};
    serial_hex_bytes(d1, 4);
    serial_char('-');
    serial_hex_bytes(d2, 2);
    serial_char('-');
    serial_hex_bytes(d3, 2);
    serial_char('-');
    serial_hex_bytes(guid.Data4, 2);
    serial_char('-');
    serial_hex_bytes(guid.Data4 + 2, 6);
}

void serial_key(const char *key) {
    serial_text(key);
    serial_char('=');
}

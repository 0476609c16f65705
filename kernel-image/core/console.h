// The early console: an 8250-compatible serial port and the VGA text screen,
// written together. Output before either is set up goes nowhere; it cannot fail.
#pragma once

#include <stdint.h>

struct early_console_state {
    uint32_t serial_base;     // UART base port; 0 = no serial console
    uint32_t screen_columns;  // either 0 = no VGA output
    uint32_t screen_rows;
    uintptr_t video_memory;    // text buffer (0xB8000 colour, 0xB0000 mode 7); tests point it at a buffer
    uint16_t crtc_index_port;  // 0x3D4 or 0x3B4; data port = index + 1
};

extern early_console_state early_console;

// Video mode 7 selects the monochrome buffer and CRT controller, any other
// mode the colour ones; columns or rows of 0 keep the screen off.
void console_select_video(uint8_t orig_video_mode, uint32_t columns, uint32_t rows);

// NUL-terminated text to the serial port (LF as CR LF) when one is set, then
// to the screen when it has rows and columns and a boot parameter page holds
// the cursor.
void console_write_string(const char *text);
// Digits 0-9a-z in `base` (2..36), at least `min_digits` of them.
void console_write_number(uint64_t value, uint32_t base, uint32_t min_digits);
void console_write_hex(uint64_t value);      // 16 hex digits
void console_write_decimal(uint64_t value);  // at least one digit

// "\n\n", message, "\n\n".
void report_warning(const char *message);
// report_warning, then " -- System halted", then halt.
[[noreturn]] void report_fatal_error(const char *message);

/*
 * Sends early output to two independent targets, the serial port and the VGA screen, and skips
 * each one while its fields in early_console are zero. Numbers are turned into text on the stack
 * and, like warnings and fatal messages, go out through console_write_string, so nothing here
 * allocates.
 */
#include "console.h"

#include "boot-params.h"
#include "halt.h"
#include "serial.h"
#include "vga.h"

early_console_state early_console;

void console_select_video(uint8_t orig_video_mode, uint32_t columns, uint32_t rows) {
    if (orig_video_mode == 7) {
        early_console.video_memory = 0xB0000;
        early_console.crtc_index_port = 0x3B4;
    } else {
        early_console.video_memory = 0xB8000;
        early_console.crtc_index_port = 0x3D4;
    }
    early_console.screen_columns = columns;
    early_console.screen_rows = rows;
}

void console_write_string(const char *text) {
    if (early_console.serial_base) {
        for (const char *p = text; *p; p++) {
            if (*p == '\n') uart_send_char('\r');
            uart_send_char(*p);
        }
    }
    // The cursor lives in the boot parameter page: without one there is
    // nowhere to keep it (the firmware path before the page is set).
    if (early_console.screen_columns && early_console.screen_rows && boot_params_ptr) vga_write_string(text);
}

void console_write_number(uint64_t value, uint32_t base, uint32_t min_digits) {
    if (base < 2 || base > 36) base = 10;
    // A 64-bit value in base 2 needs 64 digits, so 65 digits and the NUL hold any value;
    // min_digits is clamped to the same 65.
    char text[66];
    uint32_t capacity = sizeof(text) - 1;
    if (min_digits > capacity) min_digits = capacity;
    // Digits fill the buffer from its end, least significant first.
    uint32_t at = capacity;
    text[at] = '\0';
    // Goes on after the value reaches 0 to pad with zeros: 10 in base 16 with min_digits 2 stores
    // 'a', then '0', and prints "0a". Zero with min_digits 0 prints nothing.
    while (value || capacity - at < min_digits) {
        uint32_t digit = (uint32_t)(value % base);
        text[--at] = (char)(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= base;
    }
    console_write_string(text + at);
}

void console_write_hex(uint64_t value) { console_write_number(value, 16, 16); }

void console_write_decimal(uint64_t value) { console_write_number(value, 10, 1); }

void report_warning(const char *message) {
    console_write_string("\n\n");
    console_write_string(message);
    console_write_string("\n\n");
}

void report_fatal_error(const char *message) {
    report_warning(message);
    console_write_string(" -- System halted");
    halt_processor_forever();
}

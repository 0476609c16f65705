/*
 * Draws text straight into video memory, wrapping at the right edge and scrolling at the bottom.
 * The cursor is loaded from the boot parameters and stored back, so successive calls continue one
 * another.
 */
#include "vga.h"

#include "boot-params.h"
#include "console.h"
#include "mem.h"
#include "port-io.h"

// CRT controller registers of the hardware cursor position.
constexpr uint8_t CRTC_CURSOR_HIGH = 14;
constexpr uint8_t CRTC_CURSOR_LOW = 15;

// A cell is a character byte followed by its attribute byte. With 80 columns, column 5 of row 2
// lies at byte 330.
static uint8_t *text_cell(uint32_t x, uint32_t y) {
    return (uint8_t *)early_console.video_memory + 2 * (y * early_console.screen_columns + x);
}

void vga_scroll_up(void) {
    uint32_t columns = early_console.screen_columns, rows = early_console.screen_rows;
    // With zero rows, rows - 1 would wrap to a huge copy length.
    if (!rows) return;
    kernel_memmove(text_cell(0, 0), text_cell(0, 1), (size_t)2 * columns * (rows - 1));
    uint8_t *last = text_cell(0, rows - 1);
    for (uint32_t x = 0; x < columns; x++) last[2 * x] = ' ';
}

void vga_write_string(const char *text) {
    uint32_t columns = early_console.screen_columns, rows = early_console.screen_rows;
    screen_info *screen = &boot_params_ptr->screen_info;
    uint32_t x = screen->orig_x, y = screen->orig_y;

    for (const char *p = text; *p; p++) {
        bool next_line = *p == '\n';
        if (!next_line) {
            *text_cell(x, y) = (uint8_t)*p;
            next_line = ++x >= columns;
        }
        if (next_line) {
            x = 0;
            if (y + 1 < rows)
                y++;
            else
                vga_scroll_up();
        }
    }

    screen->orig_x = (uint8_t)x;
    screen->orig_y = (uint8_t)y;

    // The position is sent in two halves: row 24, column 79 of 80 is 1999, or 0x7cf, sent as 7 and
    // 0xcf.
    uint32_t position = y * columns + x;
    uint16_t index = early_console.crtc_index_port;
    io_write_byte(CRTC_CURSOR_HIGH, index);
    io_write_byte((uint8_t)(position >> 8), index + 1);
    io_write_byte(CRTC_CURSOR_LOW, index);
    io_write_byte((uint8_t)position, index + 1);
}

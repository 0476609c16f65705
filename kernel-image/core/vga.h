// The VGA text screen of the early console.
#pragma once

// Writes text at the cursor kept in the boot parameter page and moves the
// hardware cursor there. The console calls it when the screen is on.
void vga_write_string(const char *text);
// Rows 1..rows-1 move up one row; the last row's characters become blanks.
void vga_scroll_up(void);

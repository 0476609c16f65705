// The interactive video mode menu of vid_mode = ask.
#include "rm-video.h"

namespace {

// Lets the user pick a video mode from the keyboard. After a first prompt that can be declined,
// the menu lists the modes in rm_video_cards, reads up to four characters and returns their value
// for rm_set_mode to interpret. The word "scan" instead probes the remaining card and shows the
// list again. Its value, from digits 28, 12, 10 and 23, lies above 0xffff, so no four-digit hex
// number equals it.
constexpr uint32_t SCAN = 0x1ccb7;  // the word "scan" read as base-36-style digits

void display_menu(void) {
    int total = 0;
    for (rm_video_card &card : rm_video_cards) total += card.nmodes;
    int columns = total > 19 ? 3 : 1;
    for (int c = 0; c < columns; c++) rm_console_puts("Mode: Resolution:  Type: ");
    rm_console_putc('\n');
    char key = '0';
    int column = 0;
    for (rm_video_card &card : rm_video_cards) {
        for (int i = 0; i < card.nmodes; i++) {
            const rm_video_mode_entry &e = card.modes[i];
            if (!e.x || !e.y) continue;
            // An entry without a number is shown by its size, rows in the high byte: 80x25 gives
            // 0x1950, which raw_set_mode also accepts.
            uint16_t shown = e.mode ? e.mode : (uint16_t)((e.y << 8) + e.x);
            char resolution[32];
            if (e.depth)
                rm_sprintf(resolution, "%dx%d", e.y, e.depth);
            else
                rm_sprintf(resolution, "%d", e.y);
            rm_format_print("%c %03X %4dx%-7s %-6s", key, shown, e.x, resolution, card.name);
            // Keys run 0 to 9, then a to z, matching the digit values in read_entered; later modes
            // get a blank and are chosen by number.
            if (key == '9')
                key = 'a';
            else if (key == 'z' || key == ' ')
                key = ' ';
            else
                key++;
            if (++column == columns) {
                rm_console_putc('\n');
                column = 0;
            } else {
                rm_console_putc(' ');
            }
        }
    }
    if (column) rm_console_putc('\n');
}

uint32_t read_entered(void) {
    char entry[4];
    int length = 0;
    for (;;) {
        uint8_t key = rm_read_key();
        if (key == '\r') {
            rm_console_putc('\n');
            break;
        }
        if (key == '\b') {
            // On an empty entry backspace does nothing, so the prompt is not erased.
            if (length) {
                length--;
                rm_console_puts("\b \b");
            }
            continue;
        }
        bool alnum = (key >= '0' && key <= '9') || ((key | 0x20) >= 'a' && (key | 0x20) <= 'z');
        if (alnum && length < (int)sizeof(entry)) {
            entry[length++] = (char)key;
            rm_console_putc((char)key);
        }
    }
    if (!length) return VIDEO_CURRENT_MODE;
    uint32_t value = 0;
    for (int i = 0; i < length; i++) {
        char c = entry[i];
        uint32_t digit = c >= '0' && c <= '9' ? (uint32_t)(c - '0') : (uint32_t)((c | 0x20) - 'a' + 10);
        // Letters past f carry into the next place, since digits reach 35 while the base is 16.
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

uint16_t rm_mode_menu(void) {
    rm_console_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    // Drops keys typed earlier, which would otherwise answer the prompt.
    rm_flush_keys();
    for (;;) {
        uint8_t key = rm_read_key_timeout();
        if (key == 0 || key == ' ') return VIDEO_CURRENT_MODE;
        if (key == '\r') break;
        rm_console_putc('\a');
    }
    for (;;) {
        display_menu();
        rm_console_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
        uint32_t value = read_entered();
        if (value != SCAN) return (uint16_t)value;
        // Probes once only; a second "scan" just shows the list again.
        rm_probe_cards(1);
    }
}

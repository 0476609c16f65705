// Options from the kernel command line, read in place through the 64 KiB
// window that starts at its linear address (FS = address >> 4).
#include "rm-setup.h"

namespace {

constexpr uint32_t REAL_MODE_LIMIT = 0x100000;

// The byte at `index` of the window, 0 past its end.
char window_byte(uint32_t command_line, uint32_t index) {
    // An address of 0x12345 is read as segment 0x1234 with offsets from 5, so the low four bits
    // shorten the window by that much.
    uint32_t offset = (command_line & 15) + index;
    if (offset > 0xffff) return 0;
    return (char)rm_far_read8((uint16_t)(command_line >> 4), (uint16_t)offset);
}

// The cast keeps bytes from 0x80 up out of the separators. NUL does count as one, so the loops
// test c for zero first.
bool is_separator(char c) { return (uint8_t)c <= 0x20; }

}  // namespace

uint32_t rm_command_line(void) { return rm_boot_params.hdr.cmd_line_ptr; }

bool rm_command_line_readable(void) {
    uint32_t command_line = rm_command_line();
    // A real-mode segment cannot express an address above this limit, so such a command line
    // counts as unreadable.
    return command_line && command_line < REAL_MODE_LIMIT;
}

// Returns -1 if the option is absent, 0 if its value is empty, otherwise the full length even when
// the copy was cut. "ttyS0,115200" with size 8 returns 12 and stores "ttyS0,1".
int32_t rm_option_value(uint32_t command_line, const char *name, char *buffer, int32_t size) {
    if (!command_line) return -1;
    if (size > 0) *buffer = 0;
    int32_t len = -1;
    uint32_t i = 0;
    char c = window_byte(command_line, i);
    for (;;) {
        while (c && is_separator(c)) c = window_byte(command_line, ++i);
        if (!c) return len;
        const char *p = name;
        while (c && !is_separator(c) && *p && c == *p) {
            p++;
            c = window_byte(command_line, ++i);
        }
        // Both the name and the word must end at the '=', so "eddx=off" does not match "edd".
        if (!*p && c == '=') {
            // Every occurrence starts the copy again: the last one wins.
            c = window_byte(command_line, ++i);
            len = 0;
            while (c && !is_separator(c)) {
                if (len < size - 1) buffer[len] = c;
                len++;
                c = window_byte(command_line, ++i);
            }
            if (size > 0) buffer[len < size - 1 ? len : size - 1] = 0;
        }
        while (c && !is_separator(c)) c = window_byte(command_line, ++i);
    }
}

// Returns the position of the word counted from 1, so that a match at the very start differs from
// 0 for absent: "debug" in "nodebug debug" gives 9.
int32_t rm_option_flag(uint32_t command_line, const char *name) {
    if (!command_line) return -1;
    uint32_t i = 0;
    char c = window_byte(command_line, i);
    for (;;) {
        while (c && is_separator(c)) c = window_byte(command_line, ++i);
        if (!c) return 0;
        uint32_t start = i;
        const char *p = name;
        while (c && !is_separator(c) && *p && c == *p) {
            p++;
            c = window_byte(command_line, ++i);
        }
        // Only a whole word counts: "quiet=1" does not set "quiet".
        if (!*p && (!c || is_separator(c))) return (int32_t)start + 1;
        while (c && !is_separator(c)) c = window_byte(command_line, ++i);
    }
}

bool rm_flag_present(const char *name) {
    // Without a readable command line the answer is true for whatever name is asked, the same as
    // the nonzero -1 of rm_option_flag.
    if (!rm_command_line_readable()) return true;
    return rm_option_flag(rm_command_line(), name) != 0;
}

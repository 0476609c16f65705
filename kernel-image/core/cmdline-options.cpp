// The option scanners over the boot command line.
#include "boot-params.h"
#include "cmdline.h"

// Scanners count every control character and space as a blank.
static bool scan_blank(uint8_t c) { return c <= 0x20; }

// The scan never reaches past 64 KiB from the line's 16-byte-aligned start,
// whatever the line holds.
static const char *scan_limit(uint64_t line) { return (const char *)(uintptr_t)((line & ~(uint64_t)15) + 0x10000); }

// Returns the full length of the value even when the buffer is too small, so a result of at least
// size means truncation: "acpi=rsdt" with size 3 stores "rs" and returns 4. Without a "name=" word
// the result is -1.
int32_t scan_option_value(uint64_t line, const char *name, char *buffer, int32_t size) {
    // Returns before the buffer is touched, unlike a failed search, which leaves an empty string.
    if (!line) return -1;
    enum {
        BLANK,
        NAME,
        SKIP,
        COPY
    } state = BLANK;
    const char *limit = scan_limit(line);
    int32_t name_at = 0, length = -1, stored = 0;

    for (const char *p = (const char *)(uintptr_t)line; p < limit && *p; p++) {
        uint8_t c = (uint8_t)*p;
        switch (state) {
        case BLANK:
            if (scan_blank(c)) break;
            state = NAME;
            name_at = 0;
            [[fallthrough]];
        case NAME:
            if (scan_blank(c)) {
                // A name that ends without "=" is no match and leaves length as it was.
                state = BLANK;
            } else if (name[name_at]) {
                if (c == (uint8_t)name[name_at])
                    name_at++;
                else
                    state = SKIP;
            } else if (c == '=') {
                // A later match starts the copy afresh: the last one wins.
                state = COPY;
                length = 0;
                stored = 0;
            } else {
                // The word is longer than the name, as "acpi_rsdp=" is when looking for "acpi".
                state = SKIP;
            }
            break;
        case SKIP:
            if (scan_blank(c)) state = BLANK;
            break;
        case COPY:
            if (scan_blank(c)) {
                state = BLANK;
                break;
            }
            // One byte stays reserved for the terminator; length counts on regardless.
            if (stored < size - 1) buffer[stored++] = (char)c;
            length++;
            break;
        }
    }
    if (size > 0) buffer[stored] = '\0';
    return length;
}

// Returns the 1-based position of the first matching word, 0 if there is none and -1 without a
// line. "acpi" in "quiet acpi" gives 7.
int32_t scan_option_flag(uint64_t line, const char *word) {
    if (!line) return -1;
    const char *start = (const char *)(uintptr_t)line;
    const char *limit = scan_limit(line);
    const char *p = start;
    for (;;) {
        while (p < limit && *p && scan_blank((uint8_t)*p)) p++;
        if (p >= limit || !*p) return 0;
        const char *word_start = p;
        const char *w = word;
        bool equal = true;
        // Runs to the end of the word even after a mismatch, so that the next round cannot start
        // in its middle.
        for (; p < limit && *p && !scan_blank((uint8_t)*p); p++) {
            if (equal && *w == *p)
                w++;
            else
                equal = false;
        }
        // The test of *w rejects a word that is merely the beginning of the wanted one.
        if (equal && !*w) return (int32_t)(word_start - start) + 1;
    }
}

// Joins the two 32-bit halves. Without a parameter page the result is 0, which the scanners report
// as -1.
uint64_t boot_command_line_address(void) {
    if (!boot_params_ptr) return 0;
    return boot_params_ptr->hdr.cmd_line_ptr | (uint64_t)boot_params_ptr->ext_cmd_line_ptr << 32;
}

int32_t find_option_value(const char *name, char *buffer, int32_t size) {
    return scan_option_value(boot_command_line_address(), name, buffer, size);
}

int32_t find_option_flag(const char *word) { return scan_option_flag(boot_command_line_address(), word); }

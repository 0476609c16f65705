// The keyboard through INT 16h and the clock through INT 1Ah, for the video
// mode menu.
#include "rm-video.h"

bool rm_key_waiting(void) {
    rm_regs in, out;
    rm_regs_clear(&in);
    in.eax = 0x0100;
    rm_bios_call(0x16, &in, &out);
    return !(out.eflags & RM_EFLAGS_ZERO);
}

uint8_t rm_read_key(void) {
    rm_regs in, out;
    rm_regs_clear(&in);
    rm_bios_call(0x16, &in, &out);  // AH = 0
    return (uint8_t)out.eax;
}

void rm_flush_keys(void) {
    while (rm_key_waiting()) rm_read_key();
}

static bool rtc_seconds(uint8_t *seconds) {
    rm_regs in, out;
    rm_regs_clear(&in);
    in.eax = 0x0200;
    rm_bios_call(0x1a, &in, &out);
    if (out.eflags & RM_EFLAGS_CARRY) return false;
    *seconds = (uint8_t)(out.edx >> 8);
    return true;
}

uint8_t rm_read_key_timeout(void) {
    uint8_t seconds;
    // A clock that cannot be read could not end the wait: no wait then.
    if (!rtc_seconds(&seconds)) return rm_key_waiting() ? rm_read_key() : 0;
    for (int changes = 30;;) {
        if (rm_key_waiting()) return rm_read_key();
        uint8_t now;
        if (!rtc_seconds(&now)) return 0;
        if (now != seconds) {
            seconds = now;
            if (--changes == 0) return 0;
        }
    }
}

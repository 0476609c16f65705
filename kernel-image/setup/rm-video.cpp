// The video step: the text screen's state into screen_info, and the mode
// the setup header's vid_mode asks for.
#include "rm-video.h"

rm_video_state rm_video;

void rm_store_cursor_position(void) {
    screen_info &si = rm_boot_params.screen_info;
    rm_regs in, out;
    rm_regs_clear(&in);
    in.eax = 0x0300;
    rm_bios_call(0x10, &in, &out);
    si.orig_x = (uint8_t)out.edx;
    si.orig_y = (uint8_t)(out.edx >> 8);
    uint8_t ch = (uint8_t)(out.ecx >> 8), cl = (uint8_t)out.ecx;
    // Bit 5 of the start line hides the cursor, as does an end above the start. 0x0607 counts as
    // visible. The flag is only ever set here, not cleared.
    if ((ch & 0x20) || (cl & 0x1f) < (ch & 0x1f)) si.flags |= 1;  // no cursor
}

void rm_video_state_save(void) {
    screen_info &si = rm_boot_params.screen_info;
    rm_store_cursor_position();
    rm_regs in, out;
    rm_regs_clear(&in);
    in.eax = 0x0f00;
    rm_bios_call(0x10, &in, &out);
    // Bit 7 is the BIOS's mark for a mode set without clearing the screen, not part of the mode
    // number.
    si.orig_video_mode = (uint8_t)(out.eax & 0x7f);
    si.orig_video_page = (uint16_t)(out.ebx >> 8);
    rm_video.segment = si.orig_video_mode == 7 ? 0xb000 : 0xb800;
    si.orig_video_points = rm_far_read16(0x40, 0x85);
    uint32_t columns = rm_far_read16(0x40, 0x4a);
    uint32_t rows = 25;
    // The BIOS data area holds the last row's index, so 24 means 25 rows.
    if (rm_video.adapter != RM_ADAPTER_CGA) rows = rm_far_read8(0x40, 0x84) + 1u;
    // Sizes left by a mode set override what the BIOS reports.
    if (rm_video.force_x) columns = rm_video.force_x;
    if (rm_video.force_y) rows = rm_video.force_y;
    si.orig_video_cols = (uint8_t)columns;
    si.orig_video_lines = (uint8_t)rows;
}

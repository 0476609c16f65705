// Video mode selection of the real-mode setup program.
#pragma once

#include "kernel-image/setup/rm-setup.h"

enum rm_adapter : uint8_t {
    RM_ADAPTER_CGA = 0,
    RM_ADAPTER_EGA = 1,
    RM_ADAPTER_VGA = 2
};

struct rm_video_state {
    rm_adapter adapter;
    uint16_t force_x, force_y;  // 0: the BIOS's values
    bool graphics;
    bool do_restore;
    uint16_t segment;  // 0xb000 for mode 7, else 0xb800
};
extern rm_video_state rm_video;

void rm_video_state_save(void);

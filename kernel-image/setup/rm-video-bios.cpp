// The BIOS card: plain BIOS text modes beyond the VGA ones, found by trying
// each (only on request: a mode switch on some adapters is not harmless).
#include "rm-video.h"

namespace {

int set_bios_mode(uint8_t mode) {
    rm_regs in, out;
    rm_regs_clear(&in);
    in.eax = mode;
    rm_bios_call(0x10, &in, nullptr);
    rm_regs_clear(&in);
    in.eax = 0x0f00;
    rm_bios_call(0x10, &in, &out);
    rm_video.do_restore = true;
    if ((out.eax & 0x7f) == mode) return 0;
    // Not taken: back to the mode the screen record names.
    if ((out.eax & 0x7f) != rm_boot_params.screen_info.orig_video_mode)
        set_bios_mode(rm_boot_params.screen_info.orig_video_mode);
    return -1;
}

}  // namespace

int rm_bios_mode_set(rm_video_mode_entry *entry) { return set_bios_mode((uint8_t)entry->mode); }

int rm_bios_probe(void) {
    if (rm_video.adapter < RM_ADAPTER_EGA) return 0;
    rm_regs in, out;
    rm_regs_clear(&in);
    in.eax = 0x0f00;
    rm_bios_call(0x10, &in, &out);
    uint8_t saved_mode = (uint8_t)out.eax;
    rm_heap_align(2);
    rm_video_mode_entry *list = (rm_video_mode_entry *)rm_heap.next;
    rm_video_cards[2].modes = list;
    int count = 0;
    for (uint16_t id = 0x114; id <= 0x17f; id++) {
        if (rm_heap_free() < sizeof(rm_video_mode_entry)) break;
        if (rm_mode_defined(id)) continue;
        if (set_bios_mode((uint8_t)(id - VIDEO_FIRST_BIOS))) continue;
        // A text mode: attribute controller graphics bit, graphics
        // controller graphics bit and the cursor location high all clear.
        uint16_t crtc = rm_vga_crtc();
        (void)rm_port_io.inb(crtc + 6);  // resets the attribute controller flip-flop
        rm_port_io.outb(0x10, 0x3c0);
        bool text = !(rm_port_io.inb(0x3c1) & 1);
        // The index write left the flip-flop in its data phase: reset it, or
        // the 0x20 below would become register 0x10's value instead of an
        // index with the screen-on bit.
        (void)rm_port_io.inb(crtc + 6);
        rm_port_io.outb(0x20, 0x3c0);  // screen back on
        text = text && !(rm_vga_reg_read2(0x3ce, 0x06) & 1) && !rm_vga_reg_read2(crtc, 0x0f);
        if (!text) continue;
        rm_video_mode_entry *e = (rm_video_mode_entry *)rm_heap_take(sizeof(rm_video_mode_entry));
        *e = {id, rm_far_read16(0x40, 0x4a), (uint16_t)(rm_far_read8(0x40, 0x84) + 1), 0};
        count++;
    }
    set_bios_mode(saved_mode);
    return count;
}

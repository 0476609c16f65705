// The VGA card: the adapter's own text modes, with fonts and scan-line
// settings for the taller ones.
#include "rm-video.h"

namespace {

// Each table's length is repeated by hand in the counts array of rm_vga_probe, so adding or
// removing an entry here means changing the number there.
rm_video_mode_entry cga_modes[] = {{VIDEO_80x25, 80, 25, 0}};
rm_video_mode_entry ega_modes[] = {{VIDEO_80x25, 80, 25, 0}, {VIDEO_8POINT, 80, 43, 0}};
// The 8-line font gives 50 rows here, as 400 scan lines / 8 = 50; the EGA's 350 lines give 43.
rm_video_mode_entry vga_modes[] = {{VIDEO_80x25, 80, 25, 0}, {VIDEO_8POINT, 80, 50, 0}, {VIDEO_80x43, 80, 43, 0},
                                   {VIDEO_80x28, 80, 28, 0}, {VIDEO_80x30, 80, 30, 0},  {VIDEO_80x34, 80, 34, 0},
                                   {VIDEO_80x60, 80, 60, 0}};

// Whatever the BIOS returns is dropped, so callers that need a result fill their own rm_regs.
void int10(uint32_t eax, uint32_t ebx = 0, uint32_t ecx = 0) {
    rm_regs in;
    rm_regs_clear(&in);
    in.eax = eax;
    in.ebx = ebx;
    in.ecx = ecx;
    rm_bios_call(0x10, &in, nullptr);
}

void font_8x8(void) {
    int10(0x1112);
    int10(0x1200, 0x20);
    int10(0x1201, 0x34);
    int10(0x0100, 0, 0x0607);
}

void font_8x14(void) {
    int10(0x1111);
    int10(0x1201, 0x34);
    int10(0x0100, 0, 0x0b0c);
}

void scan_lines_480(void) {
    uint16_t crtc = rm_vga_crtc();
    // Register 0x11 must come first: its value has bit 7 clear, which lifts the write protection
    // of CRTC registers 0 to 7, among them 0x06 and 0x07.
    const uint8_t settings[][2] = {{0x11, 0x0c}, {0x06, 0x0b}, {0x07, 0x3e}, {0x10, 0xea},
                                   {0x12, 0xdf}, {0x15, 0xe7}, {0x16, 0x04}};
    for (auto &s : settings) rm_vga_reg_write2(crtc, s[0], s[1]);
    uint8_t misc = rm_port_io.inb(0x3cc);
    // Bits 0, 2 and 3 survive, so the CRTC stays at the port already read; 0x67, for example,
    // becomes 0xe7.
    rm_port_io.outb((uint8_t)((misc & 0x0d) | 0xe2), 0x3c2);
}

// Register 0x12 takes the low eight bits of the last visible line, and 0x3e in the overflow
// register supplies bit 8. For 476 lines, 475 is 0x1db, so 0xdb is written. This holds for 257 to
// 512 lines.
void vertical_end(uint32_t lines) {
    uint16_t crtc = rm_vga_crtc();
    rm_vga_reg_write2(crtc, 0x07, 0x3e);
    rm_vga_reg_write2(crtc, 0x12, (uint8_t)((lines - 1) & 0xff));
}

}  // namespace

uint16_t rm_vga_crtc(void) { return (rm_port_io.inb(0x3cc) & 1) ? 0x3d4 : 0x3b4; }

uint8_t rm_vga_reg_read2(uint16_t port, uint8_t index) {
    rm_port_io.outb(index, port);
    return rm_port_io.inb(port + 1);
}

void rm_vga_reg_write2(uint16_t port, uint8_t index, uint8_t value) {
    // One 16-bit write reaches both ports, index in the low byte and value in the high: 0xdf for
    // register 0x12 goes out as 0xdf12.
    rm_port_io.outw((uint16_t)(value << 8 | index), port);
}

int rm_vga_probe(void) {
    static const char *const names[] = {"CGA/MDA/HGC", "EGA", "VGA"};
    static rm_video_mode_entry *const lists[] = {cga_modes, ega_modes, vga_modes};
    static const int counts[] = {1, 2, 7};
    rm_regs in, out;
    rm_regs_clear(&in);
    in.eax = 0x1200;
    in.ebx = 0x10;
    rm_bios_call(0x10, &in, &out);
    rm_boot_params.screen_info.orig_video_ega_bx = (uint16_t)out.ebx;
    // A BIOS without this EGA call leaves BL at the 0x10 it was given.
    if ((uint8_t)out.ebx == 0x10) {
        rm_video.adapter = RM_ADAPTER_CGA;
    } else {
        rm_regs_clear(&in);
        in.eax = 0x1a00;
        rm_bios_call(0x10, &in, &out);
        // AL echoes 0x1a only where the BIOS knows this VGA call, which separates VGA from EGA.
        if ((uint8_t)out.eax == 0x1a) {
            rm_video.adapter = RM_ADAPTER_VGA;
            rm_boot_params.screen_info.orig_video_isVGA = 1;
        } else {
            rm_video.adapter = RM_ADAPTER_EGA;
        }
    }
    rm_video_card &card = rm_video_cards[0];
    card.name = names[rm_video.adapter];
    card.modes = lists[rm_video.adapter];
    return counts[rm_video.adapter];
}

int rm_vga_mode_set(rm_video_mode_entry *entry) {
    rm_regs in, out;
    rm_regs_clear(&in);
    in.eax = 0x0f00;
    rm_bios_call(0x10, &in, &out);
    // Setting a plain text mode first undoes an earlier font or line count; a monochrome screen
    // stays in mode 7. VIDEO_80x25 needs nothing more.
    int10((uint8_t)out.eax == 7 ? 0x0007 : 0x0003);
    rm_video.do_restore = true;
    rm_video.force_x = entry->x;
    rm_video.force_y = entry->y;
    switch (entry->mode) {
    case VIDEO_8POINT:
        font_8x8();
        break;
    case VIDEO_80x43:
        int10(0x1201, 0x30);  // 350 scan lines
        // The scan-line choice takes effect only at the next mode set.
        int10(0x0003);
        font_8x8();
        break;
    case VIDEO_80x28:
        font_8x14();
        break;
    case VIDEO_80x30:
        scan_lines_480();
        vertical_end(480);
        break;
    case VIDEO_80x34:
        scan_lines_480();
        font_8x14();
        // Loading a font makes the BIOS reprogram the vertical end, so this comes last: 34 rows of
        // 14 lines are 476.
        vertical_end(476);
        break;
    case VIDEO_80x60:
        scan_lines_480();
        font_8x8();
        vertical_end(480);
        break;
    }
    return 0;
}

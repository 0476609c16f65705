// The video step: the mode that vid_mode asks for or the user picks, the
// EDID, and the old text put back into the new mode.
#include "rm-video.h"

// Chooses and sets the video mode, then carries the old text over. The cards in rm_video_cards
// supply mode lists and setters; probing fills the lists, and raw_set_mode searches them in table
// order. The saved text and the lists share the heap, so rm_video_setup resets it first, saves the
// screen next and probes last.
rm_video_card rm_video_cards[RM_VIDEO_CARDS];

// The zero counts keep loops off the null lists. VGA has an empty number range, so unlisted
// numbers reach only VESA (0x200 of them) and BIOS (0x80).
void rm_video_cards_init(void) {
    rm_video_cards[0] = {"VGA", rm_vga_mode_set, rm_vga_probe, nullptr, 0, 0, 0, 0};
    rm_video_cards[1] = {"VESA", rm_vesa_mode_set, rm_vesa_probe, nullptr, 0, 0, VIDEO_FIRST_VESA, 0x200};
    rm_video_cards[2] = {"BIOS", rm_bios_mode_set, rm_bios_probe, nullptr, 0, 1, VIDEO_FIRST_BIOS, 0x80};
}

void rm_probe_cards(int unsafe) {
    // A second probe would take heap for the same lists again.
    if (rm_video.probed[unsafe]) return;
    rm_video.probed[unsafe] = true;
    for (rm_video_card &card : rm_video_cards)
        if (card.unsafe == unsafe) card.nmodes = card.probe ? card.probe() : 0;
}

int rm_mode_defined(uint16_t mode) {
    for (rm_video_card &card : rm_video_cards)
        for (int i = 0; i < card.nmodes; i++)
            if (card.modes[i].mode == mode) return 1;
    return 0;
}

static int raw_set_mode(uint16_t mode, uint16_t *real_mode) {
    uint16_t key = mode & 0x7fff;
    int position = 0;
    for (rm_video_card &card : rm_video_cards) {
        for (int i = 0; i < card.nmodes; i++) {
            rm_video_mode_entry *e = &card.modes[i];
            bool visible = e->x || e->y;
            // A key matches as menu position, mode number or size, such as 0x1950 for 80x25.
            // Positions count on across the cards.
            if ((visible && key == position) || key == e->mode || key == (e->y << 8) + e->x) {
                *real_mode = e->mode;
                return card.set_mode(e);
            }
            if (visible) position++;
        }
    }
    for (rm_video_card &card : rm_video_cards) {
        // A number in a card's range works without being listed, so a BIOS mode can be set without
        // a scan. Its size is unknown and stays 0.
        if (key >= card.xmode_first && key < card.xmode_first + card.xmode_n) {
            rm_video_mode_entry e = {key, 0, 0, 0};
            *real_mode = key;
            return card.set_mode(&e);
        }
    }
    return -1;
}

static void recalculate_vertical(void) {
    uint32_t rows = rm_video.force_y ? rm_video.force_y : rm_far_read8(0x40, 0x84) + 1u;
    // 25 rows of 16 lines give 399, or 0x18f: 0x8f goes to register 0x12 and bit 8 to bit 1 of the
    // overflow register 0x07.
    uint32_t lines = rows * rm_far_read16(0x40, 0x85) - 1;
    uint16_t crtc = rm_vga_crtc();
    // Bit 7 write-protects registers 0 to 7, so it must be cleared before 0x07 is written.
    rm_vga_reg_write2(crtc, 0x11, rm_vga_reg_read2(crtc, 0x11) & 0x7f);
    rm_vga_reg_write2(crtc, 0x12, (uint8_t)lines);
    uint8_t ov = rm_vga_reg_read2(crtc, 0x07) & ~0x42;
    if (lines & 0x100) ov |= 0x02;
    if (lines & 0x200) ov |= 0x40;
    rm_vga_reg_write2(crtc, 0x07, ov);
}

int rm_set_mode(uint16_t mode) {
    if (mode == VIDEO_CURRENT_MODE) return 0;
    if (mode == NORMAL_VGA)
        mode = VIDEO_80x25;
    else if (mode == EXTENDED_VGA)
        mode = VIDEO_8POINT;
    uint16_t real_mode;
    if (raw_set_mode(mode, &real_mode)) return -1;
    if (mode & VIDEO_RECALC) recalculate_vertical();
    return 0;
}

// ---- the screen copy

struct saved_screen {
    uint16_t x, y, cursor_x, cursor_y;
    uint16_t *data;
};
static saved_screen saved;

static void save_screen(void) {
    const screen_info &si = rm_boot_params.screen_info;
    saved.x = si.orig_video_cols;
    saved.y = si.orig_video_lines;
    saved.cursor_x = si.orig_x;
    saved.cursor_y = si.orig_y;
    uint32_t cells = (uint32_t)saved.x * saved.y;
    // The 256 spare cells leave room for the mode lists: 80x25 needs 4512 free bytes.
    if (rm_heap_free() < (cells + 256) * 2) return;  // the old text is then not restored
    rm_heap_align(2);
    saved.data = (uint16_t *)rm_heap_take(cells * 2);
    for (uint32_t i = 0; i < cells; i++) saved.data[i] = rm_far_read16(rm_video.segment, (uint16_t)(i * 2));
}

static void restore_screen(void) {
    const screen_info &si = rm_boot_params.screen_info;
    uint32_t xs = si.orig_video_cols, ys = si.orig_video_lines;
    if (rm_video.graphics || !saved.data) return;
    const uint16_t *src = saved.data;
    uint32_t at = 0;
    for (uint32_t y = 0; y < ys; y++) {
        // Going from 80x25 to 132x43, columns 80 to 131 and rows 25 to 42 are filled with blanks.
        // A narrower screen cuts each row, while src still advances by the old width.
        uint32_t copy = y < saved.y ? (saved.x < xs ? saved.x : xs) : 0;
        for (uint32_t x = 0; x < xs; x++, at += 2)
            rm_far_write16(rm_video.segment, (uint16_t)at, x < copy ? src[x] : 0x0720);
        if (y < saved.y) src += saved.x;
    }
    uint32_t cx = saved.cursor_x < xs ? saved.cursor_x : xs - 1;
    uint32_t cy = saved.cursor_y < ys ? saved.cursor_y : ys - 1;
    rm_regs in;
    rm_regs_clear(&in);
    in.eax = 0x0200;
    in.edx = cy << 8 | cx;
    rm_bios_call(0x10, &in, nullptr);
    rm_store_cursor_position();
}

void rm_video_setup(void) {
    rm_video_cards_init();
    uint16_t mode = rm_boot_params.hdr.vid_mode;
    rm_heap.next = rm_heap.start;
    // Must come before save_screen, which takes the screen size from this record.
    if (!rm_video.graphics) rm_video_state_save();
    save_screen();
    rm_probe_cards(0);
    for (;;) {
        if (mode == ASK_VGA) mode = rm_mode_menu();
        if (!rm_set_mode(mode)) break;
        rm_format_print("Undefined video mode number: %x\n", mode);
        mode = ASK_VGA;
    }
    // Stores the mode that was accepted, so a request to ask is replaced by the answer.
    rm_boot_params.hdr.vid_mode = mode;
    rm_vesa_edid_read();
    // Refreshes the record, because restore_screen lays the text out by the new size.
    if (!rm_video.graphics) rm_video_state_save();
    if (rm_video.do_restore) restore_screen();
}

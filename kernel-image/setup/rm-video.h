// Video mode selection of the real-mode setup program.
#pragma once

#include "rm-setup.h"

enum rm_adapter : uint8_t {
    RM_ADAPTER_CGA = 0,
    RM_ADAPTER_EGA = 1,
    RM_ADAPTER_VGA = 2
};

struct rm_video_mode_entry {
    uint16_t mode;
    uint16_t x, y;   // columns and rows, or pixels
    uint16_t depth;  // bits per pixel, 0 for text
};

struct rm_video_card {
    const char *name;
    int (*set_mode)(rm_video_mode_entry *entry);
    int (*probe)(void);
    rm_video_mode_entry *modes;
    int nmodes;
    int unsafe;  // 0: probed at start; 1: probed only on "scan"
    uint16_t xmode_first, xmode_n;
};

constexpr int RM_VIDEO_CARDS = 3;
// The three cards in their order: VGA, VESA, BIOS. Filled at run time (the
// program has no load-time relocations to fill a pointer table).
extern rm_video_card rm_video_cards[RM_VIDEO_CARDS];
void rm_video_cards_init(void);

constexpr uint16_t VIDEO_FIRST_SPECIAL = 0x0f00, VIDEO_80x25 = 0x0f00, VIDEO_8POINT = 0x0f01, VIDEO_80x43 = 0x0f02,
                   VIDEO_80x28 = 0x0f03, VIDEO_CURRENT_MODE = 0x0f04, VIDEO_80x30 = 0x0f05, VIDEO_80x34 = 0x0f06,
                   VIDEO_80x60 = 0x0f07, VIDEO_FIRST_BIOS = 0x0100, VIDEO_FIRST_VESA = 0x0200, VIDEO_RECALC = 0x8000,
                   NORMAL_VGA = 0xffff, EXTENDED_VGA = 0xfffe, ASK_VGA = 0xfffd;

struct rm_video_state {
    rm_adapter adapter;
    uint16_t force_x, force_y;  // 0: the BIOS's values
    bool graphics;
    bool do_restore;
    uint16_t segment;  // 0xb000 for mode 7, else 0xb800
    bool probed[2];
    uint16_t vbe_version;
    uint8_t vesa_mode_info[256];
    uint8_t vesa_controller_info[256];
};
extern rm_video_state rm_video;

void rm_video_state_save(void);
void rm_store_cursor_position(void);
void rm_probe_cards(int unsafe);
int rm_set_mode(uint16_t mode);
int rm_mode_defined(uint16_t mode);
uint16_t rm_mode_menu(void);
void rm_vesa_edid_read(void);

// The card routines.
int rm_vga_probe(void);
int rm_vga_mode_set(rm_video_mode_entry *entry);
int rm_vesa_probe(void);
int rm_vesa_mode_set(rm_video_mode_entry *entry);
int rm_bios_probe(void);
int rm_bios_mode_set(rm_video_mode_entry *entry);

// VGA register helpers.
uint16_t rm_vga_crtc(void);
uint8_t rm_vga_reg_read2(uint16_t port, uint8_t index);
void rm_vga_reg_write2(uint16_t port, uint8_t index, uint8_t value);

// Keyboard and clock.
bool rm_key_waiting(void);
uint8_t rm_read_key(void);
void rm_flush_keys(void);
// The key, or 0 when the RTC seconds changed 30 times without one (or the
// clock cannot be read).
uint8_t rm_read_key_timeout(void);

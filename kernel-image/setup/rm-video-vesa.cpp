// The VESA card: text and linear-framebuffer graphics modes of a VBE BIOS,
// and the monitor's EDID.
#include "rm-video.h"

namespace {

// VBE controller and mode information offsets.
constexpr uint32_t VBE_VERSION = 4, VBE_CAPABILITIES = 10, VBE_MODE_LIST = 14, VBE_TOTAL_MEMORY = 18;
constexpr uint32_t MODE_ATTRIBUTES = 0, BYTES_PER_SCAN_LINE = 16, X_RESOLUTION = 18, Y_RESOLUTION = 20, PLANES = 24,
                   BITS_PER_PIXEL = 25, MEMORY_MODEL = 27, IMAGE_PAGES = 29, RED_MASK = 31, PHYS_BASE = 40;

// Joins single bytes, low byte first, so a field may lie at any alignment.
uint16_t u16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t *p) { return u16(p) | (uint32_t)u16(p + 2) << 16; }

// Makes one VBE call, with ES:DI pointing at buffer if there is one. The status is read from out,
// which must not be NULL.
bool vbe_call(uint32_t eax, uint32_t ebx, uint32_t ecx, void *buffer, rm_regs *out) {
    rm_regs in;
    rm_regs_clear(&in);
    in.eax = eax;
    in.ebx = ebx;
    in.ecx = ecx;
    if (buffer) {
        uint16_t segment, offset;
        rm_far_pointer(buffer, &segment, &offset);
        in.es = segment;
        in.edi = offset;
    }
    rm_bios_call(0x10, &in, out);
    // AL = 0x4f means the function is supported and AH = 0 that it succeeded, so 0x014f counts as
    // failure.
    return (out->eax & 0xffff) == 0x004f;
}

bool mode_info(uint16_t mode) {
    // Keeps fields of the previously queried mode from showing through where the BIOS writes
    // nothing.
    rm_memset(rm_video.vesa_mode_info, 0, sizeof(rm_video.vesa_mode_info));
    rm_regs out;
    return vbe_call(0x4f01, 0, mode, rm_video.vesa_mode_info, &out);
}

// Needs bits 0 (supported) and 2 (BIOS text output) set and bit 4 (graphics) clear: 0x0f passes,
// 0x1f does not.
bool is_text(const uint8_t *info) { return (u16(info + MODE_ATTRIBUTES) & 0x15) == 0x05; }
// Needs supported, colour, graphics and linear framebuffer, bits 0, 3, 4 and 7, all set.
bool is_lfb_graphics(const uint8_t *info) { return (u16(info + MODE_ATTRIBUTES) & 0x99) == 0x99; }

}  // namespace

int rm_vesa_probe(void) {
    rm_heap_align(2);
    // The list starts at the next free byte and grows by one entry per take, so nothing else may
    // take heap during the loop.
    rm_video_mode_entry *list = (rm_video_mode_entry *)rm_heap.next;
    rm_video_cards[1].modes = list;
    rm_regs out;
    const uint8_t *vc = rm_video.vesa_controller_info;
    if (!vbe_call(0x4f00, 0, 0, rm_video.vesa_controller_info, &out) || rm_strncmp((const char *)vc, "VESA", 4) ||
        u16(vc + VBE_VERSION) < 0x0102)
        return 0;
    rm_video.vbe_version = u16(vc + VBE_VERSION);
    uint16_t list_offset = u16(vc + VBE_MODE_LIST), list_segment = u16(vc + VBE_MODE_LIST + 2);
    // The BIOS's list ends with 0xffff. One without its terminator ends with
    // the buffer the BIOS filled, when it lies there, else with its 64 KiB
    // window (or when the heap is full).
    uint32_t limit = 0x10000;
    uint32_t list_linear = (uint32_t)list_segment * 16 + list_offset;
    uint32_t buffer_linear = rm_linear(rm_video.vesa_controller_info);
    uint32_t buffer_end = buffer_linear + sizeof(rm_video.vesa_controller_info);
    // With list_offset 0x1100 and 0x100 bytes left in the buffer, reading stops at offset 0x1200.
    if (list_linear >= buffer_linear && list_linear < buffer_end) limit = list_offset + (buffer_end - list_linear);
    int count = 0;
    // The 32-bit counter can reach 0x10000 and end the loop, where a 16-bit one would wrap to 0.
    for (uint32_t at = list_offset; at + 2 <= limit; at += 2) {
        if (rm_heap_free() < sizeof(rm_video_mode_entry)) break;
        uint16_t mode = rm_far_read16(list_segment, (uint16_t)at);
        if (mode == 0xffff) break;
        // Numbers above 0x1ff fall outside the 0x200 that the card's range covers.
        if (mode > 0x1ff || !mode_info(mode)) continue;
        const uint8_t *mi = rm_video.vesa_mode_info;
        // Depth 0 marks a text mode, whose sizes are in characters; the menu then prints no depth.
        uint16_t depth;
        if (is_text(mi))
            depth = 0;
        else if (is_lfb_graphics(mi) && (mi[MEMORY_MODEL] == 4 || mi[MEMORY_MODEL] == 6) && mi[PLANES] == 1)
            depth = mi[BITS_PER_PIXEL];
        else
            continue;
        rm_video_mode_entry *e = (rm_video_mode_entry *)rm_heap_take(sizeof(rm_video_mode_entry));
        *e = {(uint16_t)(VIDEO_FIRST_VESA + mode), u16(mi + X_RESOLUTION), u16(mi + Y_RESOLUTION), depth};
        count++;
    }
    return count;
}

int rm_vesa_mode_set(rm_video_mode_entry *entry) {
    uint16_t mode = (uint16_t)(entry->mode - VIDEO_FIRST_VESA);
    // Queries the mode again, since the shared buffer holds whichever mode was asked about last.
    if (!mode_info(mode)) return -1;
    const uint8_t *mi = rm_video.vesa_mode_info;
    bool graphics;
    if (is_text(mi)) {
        graphics = false;
    } else if (is_lfb_graphics(mi)) {
        graphics = true;
        mode |= 0x4000;  // the linear framebuffer
    } else {
        return -1;
    }
    rm_regs out;
    if (!vbe_call(0x4f02, mode, 0, nullptr, &out)) return -1;
    rm_video.graphics = graphics;
    if (!graphics) {
        // recalculate_vertical takes its rows from force_y; a 0 from an unlisted mode makes it ask
        // the BIOS data area instead.
        rm_video.force_x = entry->x;
        rm_video.force_y = entry->y;
        rm_video.do_restore = true;
        return 0;
    }
    screen_info &si = rm_boot_params.screen_info;
    const uint8_t *vc = rm_video.vesa_controller_info;
    si.orig_video_isVGA = 0x23;
    si.vesa_attributes = u16(mi + MODE_ATTRIBUTES);
    si.lfb_linelength = u16(mi + BYTES_PER_SCAN_LINE);
    si.lfb_width = u16(mi + X_RESOLUTION);
    si.lfb_height = u16(mi + Y_RESOLUTION);
    si.lfb_depth = mi[BITS_PER_PIXEL];
    si.pages = mi[IMAGE_PAGES];
    si.lfb_base = u32(mi + PHYS_BASE);
    // Copies size and position of red, green, blue and reserved, eight single bytes, so the fields
    // from red_size on must keep that order.
    rm_memcpy(&si.red_size, mi + RED_MASK, 8);
    // Counted in 64 KiB blocks, not bytes.
    si.lfb_size = u16(vc + VBE_TOTAL_MEMORY);
    if (si.lfb_depth <= 8) {
        uint8_t width = 6;
        // Palette modes use 6 bits per colour unless the DAC can switch. Then BH = 8 asks for 8
        // bits, and the width actually set comes back in BH; if the call fails, 6 stays.
        if (u32(vc + VBE_CAPABILITIES) & 1) {
            rm_regs dac;
            if (vbe_call(0x4f08, 0x0800, 0, nullptr, &dac)) width = (uint8_t)(dac.ebx >> 8);
        }
        si.red_size = si.green_size = si.blue_size = si.rsvd_size = width;
        si.red_pos = si.green_pos = si.blue_pos = si.rsvd_pos = 0;
    }
    rm_regs pm;
    // The protected-mode interface is optional: without it the two fields stay as they were and
    // the mode set still succeeds.
    if (vbe_call(0x4f0a, 0, 0, nullptr, &pm)) {
        si.vesapm_seg = pm.es;
        si.vesapm_off = (uint16_t)pm.edi;
    }
    return 0;
}

void rm_vesa_edid_read(void) {
    // This fill is what remains when the BIOS offers no EDID service.
    rm_memset(rm_boot_params.edid_info, 0x13, sizeof(rm_boot_params.edid_info));
    if (rm_video.vbe_version < 0x0200) return;
    rm_regs in, out;
    rm_regs_clear(&in);
    in.eax = 0x4f15;
    in.es = 0;
    in.edi = 0;
    rm_bios_call(0x10, &in, &out);
    if ((out.eax & 0xffff) != 0x004f) return;
    rm_regs_clear(&in);
    in.eax = 0x4f15;
    // BL = 1 reads the EDID block, where the call before with BL = 0 only asked whether the
    // service exists.
    in.ebx = 1;
    uint16_t segment, offset;
    rm_far_pointer(rm_boot_params.edid_info, &segment, &offset);
    in.es = segment;
    in.edi = offset;
    rm_bios_call(0x10, &in, nullptr);
}

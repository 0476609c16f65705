// Video mode selection against a simulated VGA BIOS with a VBE extension.
#include <cstring>

#include "simulated-bios.h"

namespace {

// A simulated video BIOS answers int 0x10 from a small mode table and records what it is asked to
// set, so the tests can check both the calls made and the boot parameters that result. The fixture
// hooks the handler into the simulated machine and gives the setup code a heap; setup() then
// stores a requested mode and runs the selection. Tests vary the outcome by changing the fake's
// state or replacing other interrupt handlers before that run.
struct VesaMode {
    uint16_t id, x, y;
    uint8_t bpp;
    bool text;
};

struct VideoBios {
    SimulatedBios &bios;
    uint8_t current_mode = 3;
    std::vector<uint8_t> set_modes;
    std::vector<VesaMode> vesa = {
        {0x114, 800, 600, 16, false}, {0x118, 1024, 768, 32, false}, {0x108, 80, 60, 0, true}};
    bool terminated = true;
    uint16_t vesa_set = 0;

    explicit VideoBios(SimulatedBios &b) : bios(b) {
        bios.memory[0x44a] = 80;  // columns
        bios.memory[0x484] = 24;  // rows - 1
        bios.memory[0x485] = 16;  // font height
        // The handler captures this, so the object must stay at one address for as long as the
        // interrupt can be raised.
        bios.interrupts[0x10] = [this](rm_regs &r) { int10(r); };
    }

    void int10(rm_regs &r) {
        // Both selectors are taken on entry, so a branch that rewrites eax cannot trigger a later
        // one. A function with no branch returns with its registers unchanged.
        uint8_t ah = r.eax >> 8 & 0xff;
        uint16_t ax = r.eax & 0xffff;
        if (ah == 0x0e) bios.teletype += (char)r.eax;
        if (ah == 0x00) {
            // Bit 7 of AL asks the BIOS not to clear the screen and is not part of the mode
            // number.
            current_mode = r.eax & 0x7f;
            set_modes.push_back(current_mode);
        }
        if (ah == 0x0f) r.eax = 0x5000 | current_mode, r.ebx = 0;
        if (ah == 0x03) r.edx = 0x0510, r.ecx = 0x0607;
        // A BL that no longer holds 0x10 tells the caller that the adapter is at least an EGA.
        if (ah == 0x12 && (r.ebx & 0xff) == 0x10) r.ebx = 0x0003;
        if (ax == 0x1a00) r.eax = 0x1a;
        if (ax == 0x4f00) controller_info(bios.host((uint16_t)r.es, (uint16_t)r.edi), (uint16_t)r.es), r.eax = 0x4f;
        if (ax == 0x4f01) {
            for (const VesaMode &m : vesa)
                if (m.id == (r.ecx & 0x1ff)) {
                    mode_info(bios.host((uint16_t)r.es, (uint16_t)r.edi), m);
                    r.eax = 0x4f;
                    return;
                }
            // AL = 0x4f says the function exists, AH = 1 that it failed for this mode.
            r.eax = 0x14f;
        }
        if (ax == 0x4f02) vesa_set = (uint16_t)r.ebx, r.eax = 0x4f;
    }

    void controller_info(uint8_t *info, uint16_t segment) {
        memcpy(info, "VESA", 4);
        info[4] = 0x00, info[5] = 0x02;  // version 2.0
        // The mode list inside the buffer, at offset 0x22.
        uint16_t list = 0x22;
        // A far pointer, offset first. The offset does not include DI, so the list is found only
        // when the caller's buffer starts at offset 0 of its segment.
        memcpy(info + 14, &list, 2);
        memcpy(info + 16, &segment, 2);
        size_t at = list;
        for (const VesaMode &m : vesa) memcpy(info + at, &m.id, 2), at += 2;
        if (terminated) {
            uint16_t end = 0xffff;
            memcpy(info + at, &end, 2);
        } else {
            // The rest of the buffer repeats a valid id: only the buffer's end stops the walk.
            while (at + 2 <= 256) memcpy(info + at, &vesa[0].id, 2), at += 2;
        }
        info[18] = 0x40;  // 4 MiB
    }

    static void mode_info(uint8_t *info, const VesaMode &m) {
        // 0x9b includes the graphics bit (0x10) and the linear framebuffer bit (0x80); 0x05 has
        // neither.
        uint16_t attributes = m.text ? 0x05 : 0x9b;
        memcpy(info, &attributes, 2);
        memcpy(info + 18, &m.x, 2);
        memcpy(info + 20, &m.y, 2);
        info[24] = 1;
        info[25] = m.bpp;
        info[27] = m.text ? 0 : 6;
        uint32_t base = 0xfd000000;
        memcpy(info + 40, &base, 4);
    }
};

struct VideoTest : SetupTest {
    std::vector<uint8_t> heap = std::vector<uint8_t>(0x6000);
    VideoBios vga{bios};
    VideoTest() {
        // The heap points into the vector's storage, so the vector must not be resized afterwards.
        rm_heap.start = rm_heap.next = (uintptr_t)heap.data();
        rm_heap.end = (uintptr_t)heap.data() + heap.size();
    }
    void setup(uint16_t vid_mode) {
        rm_boot_params.hdr.vid_mode = vid_mode;
        rm_video_setup();
    }
};

TEST_F(VideoTest, NormalVgaSetsMode3AndKeepsTheRequest) {
    setup(0xffff);
    EXPECT_EQ(vga.set_modes, std::vector<uint8_t>{3});
    EXPECT_EQ(rm_boot_params.hdr.vid_mode, 0xffff);
    const screen_info &si = rm_boot_params.screen_info;
    EXPECT_EQ(si.orig_video_isVGA, 1);
    EXPECT_EQ(si.orig_video_cols, 80);
    EXPECT_EQ(si.orig_video_lines, 25);
    EXPECT_EQ(si.orig_x, 0x10);
    EXPECT_EQ(si.orig_y, 0x05);
    EXPECT_EQ(si.orig_video_points, 16);
}

TEST_F(VideoTest, CurrentModeChangesNothing) {
    setup(0x0f04);
    EXPECT_TRUE(vga.set_modes.empty());
    EXPECT_EQ(rm_boot_params.screen_info.orig_video_mode, 3);
}

TEST_F(VideoTest, ModeByRowsAndColumnsByPositionAndByVesaId) {
    setup(0x1950);  // 25 rows, 80 columns: the first such entry, 0x0f00
    EXPECT_EQ(vga.set_modes, std::vector<uint8_t>{3});
    EXPECT_EQ(rm_video.force_y, 25);

    // Clears the state left by the previous selection, since setup() does not reset it.
    rm_video = {};
    setup(1);  // menu position 1: 80x50
    EXPECT_EQ(rm_video.force_y, 50);

    rm_video = {};
    // VESA modes are requested as their id plus 0x200, so 0x114 becomes 0x314.
    setup(0x314);                     // VESA 0x114 through its list entry
    EXPECT_EQ(vga.vesa_set, 0x4114);  // with the linear framebuffer
    const screen_info &si = rm_boot_params.screen_info;
    EXPECT_EQ(si.orig_video_isVGA, 0x23);
    EXPECT_EQ(si.lfb_width, 800);
    EXPECT_EQ(si.lfb_height, 600);
    EXPECT_EQ(si.lfb_depth, 16);
    EXPECT_EQ(si.lfb_base, 0xfd000000u);
    // Counted in 64 KiB units, as the fake's controller info reports it.
    EXPECT_EQ(si.lfb_size, 0x40u);
}

TEST_F(VideoTest, UnknownModeReportsAndAsks) {
    // The menu then times out on a clock that cannot be read.
    auto int10 = bios.interrupts[0x10];
    // Carry set on return marks the clock read as failed.
    bios.interrupts[0x1a] = [](rm_regs &r) { r.eflags |= RM_EFLAGS_CARRY; };
    bios.interrupts[0x16] = [](rm_regs &r) { r.eflags |= RM_EFLAGS_ZERO; };  // no key waiting
    setup(0x0999);
    EXPECT_NE(bios.teletype.find("Undefined video mode number: 999"), std::string::npos) << bios.teletype;
    EXPECT_NE(bios.teletype.find("Press <ENTER> to see video modes available"), std::string::npos);
    EXPECT_EQ(rm_boot_params.hdr.vid_mode, 0x0f04);
}

TEST_F(VideoTest, VesaListWithoutTerminatorEndsWithTheBuffer) {
    vga.terminated = false;
    rm_video_cards_init();
    rm_vga_probe();
    // The list starts at 0x22, which leaves room for (256 - 34) / 2 = 111 ids.
    int count = rm_vesa_probe();
    // Three ids, then repeats of the first up to the end of the 256 bytes.
    EXPECT_EQ(count, (256 - 0x22) / 2);
}

TEST_F(VideoTest, ScreenIsRestoredIntoTheNewMode) {
    // 80 is not a multiple of 26, so each row starts two letters further on and a shifted row
    // would show.
    for (int i = 0; i < 80 * 25; i++) bios.far_write(0xb800, (uint16_t)(i * 2), 0x1f00 | ('a' + i % 26), 2);
    setup(0x0f01);  // 80x50
    EXPECT_EQ(bios.far_read(0xb800, 0, 2), 0x1f00u | 'a');
    EXPECT_EQ(bios.far_read(0xb800, 2 * (80 * 24 + 79), 2), 0x1f00u | ('a' + (80 * 24 + 79) % 26));
    EXPECT_EQ(bios.far_read(0xb800, 2 * 80 * 25, 2), 0x0720u);  // rows beyond the old screen are blank
}

TEST_F(VideoTest, EdidIsReadOnlyFromVbe2) {
    setup(0xffff);
    std::vector<uint8_t> unread(128, 0x13);
    bool read_call = false;
    // The fake has no branch for 4F15, so the test looks for the attempt in the call log.
    for (auto &[number, eax] : bios.calls) read_call |= number == 0x10 && (eax & 0xffff) == 0x4f15;
    EXPECT_TRUE(read_call);
    EXPECT_EQ(std::vector<uint8_t>(rm_boot_params.edid_info, rm_boot_params.edid_info + 128),
              unread);  // 4F15 unsupported here
}

}  // namespace

TEST_F(VideoTest, ScanProbeLeavesTheAttributeControllerAsItFoundItWithTheScreenOn) {
    // The scan reads attribute register 0x10 after each BIOS mode; the write
    // that turns the screen back on must reach the index, not register 0x10.
    rm_video.adapter = RM_ADAPTER_VGA;
    for (uint8_t colour : {0, 1}) {
        SCOPED_TRACE(colour ? "colour" : "mono");
        bios.port_values[0x3cc] = colour;
        bios.attribute = {};
        bios.attribute.registers[0x10] = 0x0c;  // text mode, line graphics, blink
        rm_heap.next = rm_heap.start;
        EXPECT_GT(rm_bios_probe(), 0);
        EXPECT_EQ(bios.attribute.registers[0x10], 0x0c);
        EXPECT_EQ(bios.attribute.index & 0x20, 0x20) << "screen left off";
    }
}

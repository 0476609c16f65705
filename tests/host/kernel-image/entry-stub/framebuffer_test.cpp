// The framebuffer for the kernel: the efifb: option grammar, the choice of
// device and mode against fake graphics outputs, screen_info, and the key
// wait of the mode list.
#include <cstring>
#include <string>
#include <vector>

#include "entry-stub-test.h"
#include "fakefw/graphics-output.h"
#include "kernel-image/entry-stub/efi-log.h"
#include "kernel-image/entry-stub/efi-options.h"
#include "kernel-image/entry-stub/framebuffer.h"

namespace {

using fakefw::FakeGraphicsOutput;
using fakefw::gop_mode;

// ---- the option grammar ------------------------------------------------------

struct Request {
    // request_kind is 0 for no request, 1 for a mode number, 2 for a resolution, 3 for auto and 4
    // for list. The second field holds the mode number or the width, depending on the kind.
    uint32_t kind, mode_or_width, height;
    int32_t format;
    uint8_t depth;
};

// Reads request_mode for either kind; the resolution cases below find their width through it, so
// it must share its storage with request_width.
Request current_request() {
    return {video_request.request_kind, video_request.request_mode, video_request.request_height,
            video_request.request_format, video_request.request_depth};
}

TEST(FramebufferOption, Grammar) {
    struct Case {
        std::vector<const char *> options;  // the texts after "efifb:", in order
        Request expected;
    };
    // Mode numbers take their base from the prefix: 0x3 is 3, 010 is octal 8 and 12 is decimal. A
    // format of -1 means that none was asked for, 0 is rgb and 1 is bgr. In the 280 case, 280 -
    // 256 leaves 24.
    const Case cases[] = {
        {{"mode=0x3"}, {1, 3, 0, 0, 0}},
        {{"mode=010"}, {1, 8, 0, 0, 0}},
        {{"mode=12"}, {1, 12, 0, 0, 0}},
        {{"mode=3x"}, {0, 0, 0, 0, 0}},
        {{"mode="}, {0, 0, 0, 0, 0}},
        {{"mode=,auto"}, {3, 0, 0, 0, 0}},
        {{"1024x768"}, {2, 1024, 768, -1, 0}},
        {{"1024x768-rgb"}, {2, 1024, 768, 0, 0}},
        {{"1024x768-bgr"}, {2, 1024, 768, 1, 0}},
        {{"1024x768-24"}, {2, 1024, 768, -1, 24}},
        {{"1024x768-280"}, {2, 1024, 768, -1, 24}},  // the depth is kept as 8 bits
        {{"1024x768-bgr,auto"}, {3, 1024, 768, 1, 0}},
        {{"auto,bogus,1024x768"}, {2, 1024, 768, -1, 0}},
        {{"1024X768"}, {0, 0, 0, 0, 0}},
        {{"1024x"}, {0, 0, 0, 0, 0}},
        {{"x768"}, {0, 0, 0, 0, 0}},
        {{"1024x768-"}, {0, 0, 0, 0, 0}},
        {{"1024x768-xyz"}, {0, 0, 0, 0, 0}},
        {{"1024x768-24x"}, {0, 0, 0, 0, 0}},
        {{"autox,listy"}, {0, 0, 0, 0, 0}},
        {{"list"}, {4, 0, 0, 0, 0}},
        {{",,list,"}, {4, 0, 0, 0, 0}},
        {{""}, {0, 0, 0, 0, 0}},
        // The last valid token wins, also across options.
        {{"mode=7", "junk"}, {1, 7, 0, 0, 0}},
        {{"mode=7", "640x480"}, {2, 640, 480, -1, 0}},
    };
    for (const Case &c : cases) {
        std::string trace;
        for (const char *o : c.options) trace += std::string(o) + " | ";
        SCOPED_TRACE(trace);
        // Reset once per case and not per option, so that the options of one case build on each
        // other.
        video_request = framebuffer_request{};
        for (const char *o : c.options) read_framebuffer_option(o);
        Request got = current_request();
        EXPECT_EQ(got.kind, c.expected.kind);
        // Without a request the other fields carry no meaning, so they are not compared.
        if (c.expected.kind == 0) continue;
        EXPECT_EQ(got.mode_or_width, c.expected.mode_or_width);
        // Height, format and depth matter for a resolution alone. The case ending in auto still
        // has 1024 in the second field, because auto changes the kind and leaves the earlier
        // numbers.
        if (c.expected.kind != 2) continue;
        EXPECT_EQ(got.height, c.expected.height);
        EXPECT_EQ(got.format, c.expected.format);
        EXPECT_EQ(got.depth, c.expected.depth);
    }
    // This test has no fixture to reset the global for whatever runs next.
    video_request = framebuffer_request{};
}

// ---- pixel depths and colour fields ---------------------------------------------

TEST(FramebufferModes, BitsPerPixelAndColourFields) {
    struct Case {
        EFI_GRAPHICS_PIXEL_FORMAT format;
        EFI_PIXEL_BITMASK masks;
        uint32_t bits;
    };
    // For bit masks the depth is the span from the lowest to the highest bit set in any of the
    // four masks, the reserved one included. 0x0f00 with 0x00f0 spans bits 4 to 11, which is 8.
    // The fixed formats are 32 whatever the masks say, and empty masks give 0.
    const Case cases[] = {
        {PixelRedGreenBlueReserved8BitPerColor, {}, 32},
        {PixelBlueGreenRedReserved8BitPerColor, {}, 32},
        {PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 16},
        {PixelBitMask, {0xff0000, 0xff00, 0xff, 0}, 24},
        {PixelBitMask, {0x3ff00000, 0xffc00, 0x3ff, 0xc0000000}, 32},
        {PixelBitMask, {0x0f00, 0x00f0, 0, 0}, 8},  // from bit 4 to bit 11
        {PixelBitMask, {}, 0},
    };
    for (const Case &c : cases) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = gop_mode(640, 480, c.format, c.masks);
        EXPECT_EQ(mode_bits_per_pixel(&info), c.bits) << c.masks.RedMask;
    }
    // Starting values that no case expects, so an output left unwritten shows up. The mask 0x07e0
    // has bits 5 to 10 set: position 5, width 6.
    uint8_t position = 9, size = 9;
    bitmask_position_width(0x07e0, &position, &size);
    EXPECT_EQ(position, 5);
    EXPECT_EQ(size, 6);
    // An empty mask must write zeros and must not search for a lowest bit, as there is none to
    // find.
    bitmask_position_width(0, &position, &size);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(size, 0);
    bitmask_position_width(0x80000000u, &position, &size);
    EXPECT_EQ(position, 31);
    EXPECT_EQ(size, 1);
}

// ---- device and mode choice -------------------------------------------------------

constexpr EFI_PIXEL_BITMASK RGB565 = {0xf800, 0x07e0, 0x001f, 0};
// The same red, green and blue positions as the fixed bgr format, but without reserved bits, which
// makes it 24 bits deep instead of 32.
constexpr EFI_PIXEL_BITMASK RGB888 = {0xff0000, 0x00ff00, 0x0000ff, 0};

struct FramebufferTest : EntryStubTest {
    screen_info screen;
    FramebufferTest() { memset(&screen, 0, sizeof(screen)); }
    // The option request is global state; clearing it here keeps it from reaching tests that do
    // not use this fixture.
    ~FramebufferTest() override { video_request = framebuffer_request{}; }

    // 0: 1280x800 bgr (boot), 1: 640x480 bgr, 2: 1024x768 rgb, 3: 1024x768
    // 565, 4: 1024x768 888 masks, 5: 2048x2048 bgr, 6: 800x600 blit-only,
    // 7: 2048x2048 rgb.
    static void standard_modes(FakeGraphicsOutput &gop) {
        // The cases of ModeChoice and the expected mode list refer to these modes by index, so new
        // ones belong at the end. Modes 5 and 7 have equal areas on purpose, to test which of two
        // equals is taken.
        gop.modes = {gop_mode(1280, 800),
                     gop_mode(640, 480),
                     gop_mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor),
                     gop_mode(1024, 768, PixelBitMask, RGB565),
                     gop_mode(1024, 768, PixelBitMask, RGB888),
                     gop_mode(2048, 2048),
                     gop_mode(800, 600, PixelBltOnly),
                     gop_mode(2048, 2048, PixelRedGreenBlueReserved8BitPerColor)};
    }
    void request(const char *option) { read_framebuffer_option(option); }
    // A byte copy, so that a test can compare the whole structure, including fields it does not
    // name.
    std::vector<uint8_t> screen_bytes() const {
        const uint8_t *p = reinterpret_cast<const uint8_t *>(&screen);
        return std::vector<uint8_t>(p, p + sizeof(screen));
    }
};

TEST_F(FramebufferTest, OptionsReachedThroughTheVideoWord) {
    video_request = framebuffer_request{};
    // The vesafb word would produce a mode request if it were taken for an efifb one. The bogus
    // word comes last to show that it does not undo the 800x600 before it.
    char line[] = "quiet video=vesafb:mode=1 video=efifb:800x600 video=efifb:bogus";
    EXPECT_EQ(scan_stub_options(line), EFI_SUCCESS);
    EXPECT_EQ(video_request.request_kind, (uint32_t)VIDEO_REQUEST_RESOLUTION);
    EXPECT_EQ(video_request.request_width, 800u);
}

TEST_F(FramebufferTest, TheConsoleDeviceWinsOverAnEarlierOne) {
    FakeGraphicsOutput first, second;
    first.modes = {gop_mode(640, 480)};
    second.modes = {gop_mode(800, 600)};
    // The flag tells whether the device belongs to the console. The plain device is installed
    // first, so taking the first one found would give 640 instead of 800.
    first.install(fw, false);
    second.install(fw, true);
    EXPECT_EQ(configure_framebuffer(&screen), EFI_SUCCESS);
    // The unary plus passes a promoted copy of the field, where the macro would otherwise take a
    // reference to it.
    EXPECT_EQ(+screen.lfb_width, 800);
}

TEST_F(FramebufferTest, ABlitOnlyConsoleDeviceIsPassedOver) {
    FakeGraphicsOutput stdvga, virtio;
    stdvga.modes = {gop_mode(1280, 800)};
    virtio.modes = {gop_mode(1024, 768, PixelBltOnly)};
    // The console device has neither a linear framebuffer nor a pixel format to describe, so the
    // choice falls back to the other device.
    virtio.frame_buffer_base = 0;
    stdvga.install(fw, false);
    virtio.install(fw, true);
    EXPECT_EQ(configure_framebuffer(&screen), EFI_SUCCESS);
    EXPECT_EQ(+screen.lfb_width, 1280);
}

TEST_F(FramebufferTest, NoUsableDeviceLeavesScreenInfoZero) {
    EXPECT_EQ(configure_framebuffer(&screen), EFI_NOT_FOUND);  // none at all
    FakeGraphicsOutput virtio;
    virtio.modes = {gop_mode(1024, 768, PixelBltOnly)};
    virtio.install(fw, true);
    EXPECT_EQ(configure_framebuffer(&screen), EFI_NOT_FOUND);
    // Being refused must not leave a half-filled structure behind; the byte compare covers all of
    // it.
    EXPECT_EQ(screen_bytes(), std::vector<uint8_t>(sizeof(screen), 0));
}

TEST_F(FramebufferTest, ModeChoice) {
    struct Case {
        const char *option;  // nullptr: no request
        uint32_t boot_mode;
        std::set<uint32_t> failing_queries;
        uint32_t mode;        // in force afterwards
        const char *message;  // "" none
    };
    // A request that cannot be met keeps the boot mode. Plain 1024x768 takes mode 2, the first of
    // modes 2 to 4 that fit, unless the mode in force already fits, as mode 4 does in its own
    // case. For auto, 2048 x 2048 beats 1280 x 800, and mode 5 comes before its equal, mode 7,
    // until its query fails.
    const Case cases[] = {
        {nullptr, 0, {}, 0, ""},
        {"mode=2", 0, {}, 2, ""},
        {"mode=0", 0, {}, 0, ""},
        {"mode=8", 0, {}, 0, "ERROR: Requested mode is invalid"},
        {"mode=6", 0, {}, 0, "ERROR: Invalid PixelFormat"},
        {"mode=1", 0, {1}, 0, "ERROR: Couldn't get mode information"},
        {"1024x768", 0, {}, 2, ""},
        {"1024x768-bgr", 0, {}, 0, ""},  // no such mode: kept, no message
        {"1024x768-rgb", 0, {}, 2, ""},
        {"1024x768-16", 0, {}, 3, ""},
        {"1024x768-24", 0, {}, 4, ""},  // the 888 masks, never a 32-bit mode
        {"1024x768", 4, {}, 4, ""},     // the current mode already fits
        {"1024x768", 0, {2, 3, 4}, 0, ""},
        {"800x600", 0, {}, 0, ""},  // only blit-only offers it
        // The largest area; of equal ones the earliest.
        {"auto", 0, {}, 5, ""},
        {"auto", 0, {5}, 7, ""},
        {"auto", 1, {0, 1, 2, 3, 4, 5, 6, 7}, 1, ""},  // nothing queryable: kept
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option ? c.option : "(none)");
        FakeGraphicsOutput gop;
        standard_modes(gop);
        gop.failing_queries = c.failing_queries;
        gop.install(fw, true, c.boot_mode);
        // The requests of the cases must not add up: one without an option has to start with none.
        video_request = framebuffer_request{};
        if (c.option) request(c.option);
        fw.con_out.clear_capture();
        memset(&screen, 0, sizeof(screen));
        EXPECT_EQ(configure_framebuffer(&screen), EFI_SUCCESS);
        EXPECT_EQ(gop.mode_record.Mode, c.mode);
        // SetMode is expected when the mode really changes. Asking for mode 0 while it is in force
        // makes no call, which avoids a needless mode switch.
        EXPECT_EQ(gop.set_mode_calls.size(), c.mode == c.boot_mode ? 0u : 1u);
        // screen_info has to describe the mode in force, also after a refused request.
        EXPECT_EQ(+screen.lfb_width, gop.modes[c.mode].HorizontalResolution);
        if (*c.message)
            EXPECT_NE(console().find(c.message), std::string::npos) << console();
        else
            EXPECT_EQ(console(), "");
        // The firmware is shared by all cases, so the device must go before the next case installs
        // its own.
        gop.uninstall();
    }
}

TEST_F(FramebufferTest, AFailedSetModeDescribesTheModeInForce) {
    FakeGraphicsOutput gop;
    standard_modes(gop);
    gop.set_mode_status = EFI_DEVICE_ERROR;
    gop.install(fw, true);
    request("mode=1");
    EXPECT_EQ(configure_framebuffer(&screen), EFI_SUCCESS);
    // The call did reach the device, so the width of 1280 checked below comes from handling the
    // failure and not from skipping the request.
    EXPECT_EQ(gop.set_mode_calls, std::vector<UINT32>{1});
    EXPECT_NE(console().find("EFI stub: ERROR: Failed to set requested mode"), std::string::npos);
    EXPECT_EQ(+screen.lfb_width, 1280);
}

// ---- screen_info -----------------------------------------------------------------

TEST_F(FramebufferTest, ScreenInfoOfAnEightBitColourMode) {
    FakeGraphicsOutput gop;
    // The last argument is the number of pixels per scan line. 1280 pixels of 4 bytes give a line
    // length of 5120, and 5120 x 800 lines give the size 0x3e8000.
    gop.modes = {gop_mode(1280, 800, PixelBlueGreenRedReserved8BitPerColor, {}, 1280)};
    gop.frame_buffer_base = 0xc0000000;
    gop.install(fw, true);
    EXPECT_EQ(configure_framebuffer(&screen), EFI_SUCCESS);
    EXPECT_EQ(+screen.orig_video_isVGA, 0x70);
    EXPECT_EQ(+screen.lfb_depth, 32);
    EXPECT_EQ(+screen.lfb_linelength, 5120);
    EXPECT_EQ(+screen.lfb_size, 0x3e8000u);
    EXPECT_EQ(+screen.lfb_base, 0xc0000000u);
    EXPECT_EQ(+screen.ext_lfb_base, 0u);
    EXPECT_EQ(+screen.capabilities, 1u);
    EXPECT_EQ(+screen.pages, 1);
    // Pairs of size and position for red, green, blue and reserved, compared as eight consecutive
    // bytes from red_size on. In bgr, blue sits at bit 0 and red at bit 16.
    const uint8_t bgr[8] = {8, 16, 8, 8, 8, 0, 8, 24};
    EXPECT_EQ(memcmp(&screen.red_size, bgr, 8), 0);
}

TEST_F(FramebufferTest, AFramebufferAtFourGiB) {
    FakeGraphicsOutput gop;
    gop.modes = {gop_mode(1024, 768, PixelRedGreenBlueReserved8BitPerColor)};
    // The first address that does not fit in 32 bits: the low half is 0 and the high half is 1.
    // Compared with the mode below 4 GiB, capabilities gains the bit of value 2.
    gop.frame_buffer_base = 0x100000000ull;
    gop.install(fw, true);
    EXPECT_EQ(configure_framebuffer(&screen), EFI_SUCCESS);
    EXPECT_EQ(+screen.lfb_base, 0u);
    EXPECT_EQ(+screen.ext_lfb_base, 1u);
    EXPECT_EQ(+screen.capabilities, 3u);
    const uint8_t rgb[8] = {8, 0, 8, 8, 8, 16, 8, 24};
    EXPECT_EQ(memcmp(&screen.red_size, rgb, 8), 0);
}

TEST_F(FramebufferTest, BitMaskModes) {
    struct Case {
        EFI_PIXEL_BITMASK masks;
        uint32_t pixels_per_line;
        uint16_t depth, linelength;
        uint8_t fields[8];
    };
    // The line length follows the pixels per scan line and not the visible width: 1030 pixels of
    // 24 bits make 3090 bytes, though 1024 are shown. In the last case 4096 x 32 is 131072 bits,
    // while the result of 16384 bytes fits the field again. A missing reserved mask gives size 0
    // and position 0.
    const Case cases[] = {
        {RGB565, 1024, 16, 2048, {5, 11, 6, 5, 5, 0, 0, 0}},
        {RGB888, 1030, 24, 3090, {8, 16, 8, 8, 8, 0, 0, 0}},
        // 32 bits x 4096 pixels: the product needs more than 16 bits.
        {{0xff0000, 0xff00, 0xff, 0xff000000}, 4096, 32, 16384, {8, 16, 8, 8, 8, 0, 8, 24}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pixels_per_line);
        FakeGraphicsOutput gop;
        gop.modes = {gop_mode(1024, 768, PixelBitMask, c.masks, c.pixels_per_line)};
        gop.install(fw, true);
        memset(&screen, 0, sizeof(screen));
        EXPECT_EQ(configure_framebuffer(&screen), EFI_SUCCESS);
        EXPECT_EQ(+screen.lfb_depth, c.depth);
        EXPECT_EQ(+screen.lfb_linelength, c.linelength);
        EXPECT_EQ(+screen.lfb_size, (uint32_t)c.linelength * 768);
        EXPECT_EQ(memcmp(&screen.red_size, c.fields, 8), 0);
        gop.uninstall();
    }
}

// ---- the mode list and the key wait -----------------------------------------------

struct EventCounts {
    // Static because the replacement services are plain functions without a context argument. The
    // values outlive a test, so install() sets the counters and the status again.
    static inline int created = 0, closed = 0;
    static inline EFI_STATUS set_timer_status = EFI_SUCCESS;
    static inline decltype(EFI_BOOT_SERVICES::CreateEvent) create;
    static inline decltype(EFI_BOOT_SERVICES::CloseEvent) close;
    static inline decltype(EFI_BOOT_SERVICES::SetTimer) set_timer;
    static EFI_STATUS EFIAPI counting_create(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context,
                                             EFI_EVENT *event) {
        EFI_STATUS status = create(type, tpl, notify, context, event);
        // Failed creations are left out, since they give the caller nothing to close; the two
        // counters can then be compared directly.
        if (status == EFI_SUCCESS) created++;
        return status;
    }
    static EFI_STATUS EFIAPI counting_close(EFI_EVENT event) {
        closed++;
        return close(event);
    }
    static EFI_STATUS EFIAPI failing_set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 time) {
        // An injected status is returned without arming the timer, while the event itself already
        // exists. That is the path on which an event could be left open.
        if (set_timer_status != EFI_SUCCESS) return set_timer_status;
        return set_timer(event, type, time);
    }
    static void install(fakefw::FakeFirmware &fw) {
        created = closed = 0;
        set_timer_status = EFI_SUCCESS;
        // The originals are saved before the table is changed, as the wrappers call them.
        // Installing twice on one firmware would save the wrappers themselves and recurse.
        create = fw.bs->CreateEvent;
        close = fw.bs->CloseEvent;
        set_timer = fw.bs->SetTimer;
        fw.bs->CreateEvent = counting_create;
        fw.bs->CloseEvent = counting_close;
        fw.bs->SetTimer = failing_set_timer;
    }
};

TEST_F(FramebufferTest, AwaitKeyPress) {
    EventCounts::install(fw);
    EFI_INPUT_KEY key = {};
    fw.con_in.push_key(u'k', 0, 3000000);
    EXPECT_EQ(await_key_press(10000000, &key), EFI_SUCCESS);
    EXPECT_EQ(key.UnicodeChar, u'k');
    // The first wait has consumed the only key, so this one runs until its timer fires.
    EXPECT_EQ(await_key_press(10000000, &key), EFI_TIMEOUT);
    // Creating the event still succeeds and arming it fails, which must lead to a close as well.
    EventCounts::set_timer_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(await_key_press(10000000, &key), EFI_DEVICE_ERROR);
    EXPECT_EQ(EventCounts::created, 3);
    EXPECT_EQ(EventCounts::closed, 3);  // the timer on every way out
    fw.st->ConIn = nullptr;
    EXPECT_EQ(await_key_press(10000000, &key), EFI_UNSUPPORTED);
    // Without an input device the call returns before creating an event, so the count stays at 3.
    EXPECT_EQ(EventCounts::created, 3);
}

TEST_F(FramebufferTest, TheModeListWaitsForAKeyOrTenSeconds) {
    FakeGraphicsOutput gop;
    standard_modes(gop);
    // Mode 1 cannot be described, so its line is absent below, while the heading still gives the
    // full range 0-7. The boot mode 2 gets the star, and the blit-only mode 6 the minus.
    gop.failing_queries = {1};
    gop.install(fw, true, 2);
    request("list");
    EXPECT_EQ(configure_framebuffer(&screen), EFI_SUCCESS);
    // Listing does not change the mode.
    EXPECT_EQ(gop.set_mode_calls.size(), 0u);
    EXPECT_EQ(console(), "Available graphics modes are 0-7\r\n"
                         "  * = current mode\r\n"
                         "  - = unusable mode\r\n"
                         "Mode   0   : Resolution 1280x800-bgr\r\n"
                         "Mode   2 * : Resolution 1024x768-rgb\r\n"
                         "Mode   3   : Resolution 1024x768-16\r\n"
                         "Mode   4   : Resolution 1024x768-24\r\n"
                         "Mode   5   : Resolution 2048x2048-bgr\r\n"
                         "Mode   6  -: Resolution 800x600-blt\r\n"
                         "Mode   7   : Resolution 2048x2048-rgb\r\n"
                         "\r\n"
                         "Press any key to continue (or wait 10 seconds)\r\n");
    // In units of 100 ns this is 10 seconds. No stall may be added to it, because the wait itself
    // worked.
    EXPECT_EQ(fw.clock.waited_100ns, 100000000u);  // the timer ran out
    EXPECT_TRUE(fw.clock.stalls.empty());

    // A key wait that fails: the error and a 10-second stall.
    fw.st->ConIn = nullptr;
    // The list request is still in place, so the second call prints the list again and gets to the
    // key wait.
    fw.con_out.clear_capture();
    EXPECT_EQ(configure_framebuffer(&screen), EFI_SUCCESS);
    EXPECT_NE(console().find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds"), std::string::npos);
    // Stall counts in microseconds, so this is the same 10 seconds as the timer value above.
    EXPECT_EQ(fw.clock.stalls, std::vector<UINTN>{10000000});
}

}  // namespace

// The splash on a simulated screen: centring, the three Blt calls, what a
// failure leaves behind, the background colour, and the console mode switch
// with its pause.
#include <gtest/gtest.h>

#include <memory>

#include "bmp-builder.h"
#include "boot/log.h"
#include "boot/splash.h"
#include "fakefw/graphics-output.h"
#include "stub-test.h"

using fakefw::Bytes;

namespace {

// Drives graphics_splash and console_switch_mode against simulated firmware, then checks the
// recorded calls as well as the resulting pixels. The bitmaps are built in memory, and in those
// from gradient() a pixel's colour gives its own position, so a shifted or flipped picture shows.
// screen() installs a display prefilled with FIRMWARE_SCREEN and has to run before a splash that
// is meant to draw. The console tests share the fixture but get console control only once they
// install it in fw, and they read the simulated clock to see the pause.
constexpr EFI_GRAPHICS_OUTPUT_BLT_PIXEL FIRMWARE_SCREEN = {0x11, 0x22, 0x33, 0x44};

// A 24-bit bitmap whose pixel (x, y) from the top has blue x, green y, red 0x77.
BmpBuilder gradient(uint32_t w, uint32_t h) {
    BmpBuilder b;
    b.width = w, b.height = h, b.bits = 24;
    for (uint32_t r = 0; r < h; r++) {
        Bytes row;
        // The first row pushed is the bottom one. With h = 3, r = 0 gets green 2 and r = 2 gets
        // green 0, so green counts from the top. The casts wrap coordinates above 255.
        for (uint32_t x = 0; x < w; x++) row.insert(row.end(), {(uint8_t)x, (uint8_t)(h - 1 - r), 0x77});
        b.rows.push_back(row);
    }
    return b;
}

// Compares Reserved too, so a pixel left at FIRMWARE_SCREEN's 0x44 differs from a drawn one, which
// has 0 there.
bool same(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &a, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &b) {
    return a.Blue == b.Blue && a.Green == b.Green && a.Red == b.Red && a.Reserved == b.Reserved;
}

}  // namespace

class SplashTest : public StubTest {
  protected:
    // A display of one mode showing FIRMWARE_SCREEN; a second call replaces it.
    fakefw::FakeGraphicsOutput &screen(UINT32 w = 64, UINT32 h = 48) {
        // The old display has to leave the firmware while its object still exists; the assignment
        // below destroys it. References from an earlier call dangle afterwards.
        if (gop) gop->uninstall();
        gop = std::make_unique<fakefw::FakeGraphicsOutput>();
        gop->modes = {fakefw::gop_mode(w, h, PixelBltOnly)};
        gop->screen_fill = FIRMWARE_SCREEN;
        gop->install(fw, /* console_out= */ true);
        return *gop;
    }
    void TearDown() override {
        // Goes before the base class's TearDown, which runs the leak check and clears BS.
        if (gop) gop->uninstall();
        StubTest::TearDown();
    }
    // Null until screen() is called, which is how a test runs without graphics output.
    std::unique_ptr<fakefw::FakeGraphicsOutput> gop;

    bool untouched(const fakefw::FakeGraphicsOutput &g) {
        for (const auto &p : g.screen)
            if (!same(p, FIRMWARE_SCREEN)) return false;
        return true;
    }
};

TEST_F(SplashTest, CentredOverBlackWithThreeBlts) {
    fakefw::FakeGraphicsOutput &g = screen();
    Bytes file = gradient(5, 3).build();
    ASSERT_EQ(graphics_splash(file.data(), file.size()), EFI_SUCCESS);

    // (64 - 5) / 2 = 29, (48 - 3) / 2 = 22: the half pixel rounded down.
    ASSERT_EQ(g.blts.size(), 3u);
    // The fill covers the whole mode, not just the picture's surroundings, and comes first so that
    // the read-back returns the new background.
    EXPECT_EQ(g.blts[0].operation, EfiBltVideoFill);
    EXPECT_EQ(g.blts[0].width, 64u);
    EXPECT_EQ(g.blts[0].height, 48u);
    EXPECT_EQ(g.blts[1].operation, EfiBltVideoToBltBuffer);
    // The read-back and the write use the same corner: the picture is blended with exactly the
    // pixels it will replace.
    EXPECT_EQ(g.blts[1].source_x, 29u);
    EXPECT_EQ(g.blts[1].source_y, 22u);
    EXPECT_EQ(g.blts[2].operation, EfiBltBufferToVideo);
    EXPECT_EQ(g.blts[2].destination_x, 29u);
    EXPECT_EQ(g.blts[2].destination_y, 22u);
    for (UINTN y = 0; y < 48; y++)
        for (UINTN x = 0; x < 64; x++) {
            const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &p = g.pixel(x, y);
            // The picture covers x from 29 to 33 and y from 22 to 24. Pixel (30, 23), for example,
            // must have blue 1 and green 1.
            bool inside = x >= 29 && x < 34 && y >= 22 && y < 25;
            EFI_GRAPHICS_OUTPUT_BLT_PIXEL want = inside ? EFI_GRAPHICS_OUTPUT_BLT_PIXEL{(UINT8)(x - 29),
                                                                                        (UINT8)(y - 22), 0x77, 0}
                                                        : EFI_GRAPHICS_OUTPUT_BLT_PIXEL{0, 0, 0, 0};
            ASSERT_TRUE(same(p, want)) << x << "," << y;
        }
    EXPECT_EQ(console(), "");
}

TEST_F(SplashTest, AppleFirmwareGetsTheLightGreyBackground) {
    for (const char16_t *vendor : {u"Apple", u"APPLE", u"apple"}) {
        SCOPED_TRACE(fakefw::narrow(vendor));
        // basic_string::copy writes no terminator, hence the explicit 0 on the next line. The
        // limit of 31 leaves room for it.
        std::u16string(vendor).copy(fw.firmware_vendor, 31);
        fw.firmware_vendor[std::u16string(vendor).size()] = 0;
        fw.st->FirmwareVendor = fw.firmware_vendor;
        // A new display on each pass, so pixels drawn for the previous vendor can't satisfy the
        // checks.
        fakefw::FakeGraphicsOutput &g = screen(8, 8);
        // A fully transparent 32-bit pixel: 0xC0 blended to 0xBF.
        BmpBuilder b;
        b.width = b.height = 1, b.bits = 32, b.compression = 3, b.dib_size = 56;
        // Alpha is the top byte of the little-endian pixel, which makes the row's last byte, 0x00,
        // the alpha and the white before it invisible.
        b.masks[0] = 0xFF0000, b.masks[1] = 0xFF00, b.masks[2] = 0xFF, b.masks[3] = 0xFF000000;
        b.rows = {{0xFF, 0xFF, 0xFF, 0x00}};
        Bytes file = b.build();
        ASSERT_EQ(graphics_splash(file.data(), file.size()), EFI_SUCCESS);
        EXPECT_TRUE(same(g.pixel(0, 0), EFI_GRAPHICS_OUTPUT_BLT_PIXEL{0xC0, 0xC0, 0xC0, 0}));
        // (8 - 1) / 2 = 3 is where the single pixel lands; (0, 0) above shows the plain fill.
        EXPECT_TRUE(same(g.pixel(3, 3), EFI_GRAPHICS_OUTPUT_BLT_PIXEL{0xBF, 0xBF, 0xBF, 0}));
    }
}

TEST_F(SplashTest, NothingIsDrawnForAMalformedBitmapOrWithoutGraphics) {
    Bytes file = gradient(5, 3).build();
    EXPECT_EQ(graphics_splash(file.data(), file.size()), EFI_NOT_FOUND);  // no graphics output

    fakefw::FakeGraphicsOutput &g = screen();
    // Offset 28 of a BMP file is the low byte of the bit count, so this turns 24 into 2 and leaves
    // the rest of the file valid.
    file[28] = 2;  // 2 bits per pixel
    EXPECT_NE(graphics_splash(file.data(), file.size()), EFI_SUCCESS);
    // Not even the fill was made: the bitmap is judged before the screen is touched.
    EXPECT_TRUE(g.blts.empty());
    EXPECT_TRUE(untouched(g));
    EXPECT_EQ(console(), "");
}

TEST_F(SplashTest, BitmapLargerThanTheScreenIsPlacedAtZeroAndRefusedByTheFirmware) {
    fakefw::FakeGraphicsOutput &g = screen(8, 4);
    Bytes file = gradient(9, 2).build();
    // The width is one too many for the screen, and x must become 0 rather than an unsigned 8 - 9
    // wrapping round.
    EXPECT_EQ(graphics_splash(file.data(), file.size()), EFI_INVALID_PARAMETER);
    // The refused read-back is recorded too. The write never follows.
    ASSERT_EQ(g.blts.size(), 2u);
    EXPECT_EQ(g.blts[1].source_x, 0u);
    EXPECT_EQ(g.blts[1].source_y, 1u);  // (4 - 2) / 2
    // The background fill is all that shows; the buffer went back.
    for (const auto &p : g.screen) EXPECT_TRUE(same(p, EFI_GRAPHICS_OUTPUT_BLT_PIXEL{0, 0, 0, 0}));

    // Exactly the screen's size fits.
    Bytes exact = gradient(8, 4).build();
    EXPECT_EQ(graphics_splash(exact.data(), exact.size()), EFI_SUCCESS);
    EXPECT_TRUE(same(g.pixel(7, 3), EFI_GRAPHICS_OUTPUT_BLT_PIXEL{7, 3, 0x77, 0}));
}

TEST_F(SplashTest, FailuresOnTheWayReleaseTheBuffer) {
    Bytes file = gradient(5, 3).build();
    struct Case {
        const char *what;
        std::function<void(fakefw::FakeGraphicsOutput &)> inject;
        // Calls recorded up to and including the one that fails, which pins where each step lies:
        // the buffer is allocated after the fill, and the mode switch comes between read-back and
        // write.
        size_t blts;
    };
    const Case cases[] = {
        {"fill fails", [](auto &g) { g.blt_faults[EfiBltVideoFill] = EFI_DEVICE_ERROR; }, 1},
        {"read-back fails", [](auto &g) { g.blt_faults[EfiBltVideoToBltBuffer] = EFI_DEVICE_ERROR; }, 2},
        {"write fails", [](auto &g) { g.blt_faults[EfiBltBufferToVideo] = EFI_DEVICE_ERROR; }, 3},
        // A splash problem never halts the boot.
        {"no memory for the buffer",
         [this](auto &) {
             // Hits only the pool request of 60 bytes, four for each of the 5 x 3 pixels; other
             // allocations succeed.
             fw.memory.fault = [](const fakefw::AllocationRequest &r) {
                 return r.pool && r.size == 5 * 3 * 4 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
             };
         },
         1},
        {"console control refuses graphics",
         [this](auto &) { fw.install_console_control().set_mode_status = EFI_DEVICE_ERROR; }, 2},
    };
    // The display and the memory fault are renewed on each pass, but an installed console control
    // stays in fw. The case that installs it therefore has to remain last.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fakefw::FakeGraphicsOutput &g = screen();
        c.inject(g);
        EXPECT_NE(graphics_splash(file.data(), file.size()), EFI_SUCCESS);
        EXPECT_EQ(g.blts.size(), c.blts);
        EXPECT_EQ(fw.memory.live_pool_count(), 0u);
        fw.memory.fault = nullptr;
    }
    EXPECT_EQ(console(), "");
}

// ---- console control

class ConsoleModeTest : public SplashTest {};

TEST_F(ConsoleModeTest, WithoutConsoleControlNothingWaits) {
    log_error("one");
    log_error("two");
    EXPECT_EQ(console_switch_mode(EfiConsoleControlScreenGraphics), EFI_SUCCESS);
    EXPECT_TRUE(fw.clock.stalls.empty());
    // Without a switch the count is kept, not cleared.
    EXPECT_EQ(log_message_count, 2u);
    EXPECT_TRUE(fw.con_out.enable_cursor_calls.empty());
}

TEST_F(ConsoleModeTest, AlreadyInTheModeNoPauseNoSetMode) {
    fakefw::FakeConsoleControl &cc = fw.install_console_control();
    cc.mode = EfiConsoleControlScreenGraphics;
    log_error("one");
    EXPECT_EQ(console_switch_mode(EfiConsoleControlScreenGraphics), EFI_SUCCESS);
    // The current mode is asked for once, and a match ends the call before the pause.
    EXPECT_EQ(cc.get_mode_calls, 1u);
    EXPECT_TRUE(cc.set_mode_calls.empty());
    EXPECT_TRUE(fw.clock.stalls.empty());
}

TEST_F(ConsoleModeTest, SwitchPausesForTheMessagesThenHidesTheCursor) {
    fakefw::FakeConsoleControl &cc = fw.install_console_control();
    for (int i = 0; i < 5; i++) log_error("message");
    EXPECT_EQ(console_switch_mode(EfiConsoleControlScreenGraphics), EFI_SUCCESS);
    EXPECT_EQ(cc.set_mode_calls, std::vector<EFI_CONSOLE_CONTROL_SCREEN_MODE>{EfiConsoleControlScreenGraphics});
    // Four messages at most count, 2.5 s each, all before the switch.
    EXPECT_EQ(cc.set_mode_stalled_us, std::vector<UINT64>{10000000});
    EXPECT_EQ(log_message_count, 0u);
    EXPECT_EQ(fw.con_out.enable_cursor_calls, std::vector<bool>{false});
    EXPECT_EQ(cc.mode, EfiConsoleControlScreenGraphics);

    // Back to text: nothing new was logged, so no wait.
    EXPECT_EQ(console_switch_mode(EfiConsoleControlScreenText), EFI_SUCCESS);
    // The clock's total is unchanged because the first switch set the message count to 0.
    EXPECT_EQ(fw.clock.stalled_us, 10000000u);
    EXPECT_EQ(fw.con_out.enable_cursor_calls, (std::vector<bool>{false, false}));
}

TEST_F(ConsoleModeTest, FirmwareErrorsAreReturned) {
    fakefw::FakeConsoleControl &cc = fw.install_console_control();
    cc.get_mode_status = EFI_DEVICE_ERROR;
    EXPECT_EQ(console_switch_mode(EfiConsoleControlScreenGraphics), EFI_DEVICE_ERROR);
    EXPECT_TRUE(cc.set_mode_calls.empty());
    cc.get_mode_status = EFI_SUCCESS;
    cc.set_mode_status = EFI_UNSUPPORTED;
    EXPECT_EQ(console_switch_mode(EfiConsoleControlScreenGraphics), EFI_UNSUPPORTED);
    // The cursor is hidden whatever SetMode said.
    EXPECT_EQ(fw.con_out.enable_cursor_calls, std::vector<bool>{false});
}

TEST_F(ConsoleModeTest, SplashSwitchesToGraphicsBeforeItsFinalWrite) {
    fakefw::FakeGraphicsOutput &g = screen();
    fakefw::FakeConsoleControl &cc = fw.install_console_control();
    Bytes file = gradient(2, 2).build();
    ASSERT_EQ(graphics_splash(file.data(), file.size()), EFI_SUCCESS);
    EXPECT_EQ(cc.mode, EfiConsoleControlScreenGraphics);
    EXPECT_EQ(g.blts.size(), 3u);
}

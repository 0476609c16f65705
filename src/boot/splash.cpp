#include "boot/splash.h"

#include "boot/bmp.h"
#include "boot/log.h"
#include "boot/util.h"
#include "efi/protocol/graphics-output.h"
#include "fundamental/string-util.h"

void display_splash(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[]) {
    if (sections[UNIFIED_SECTION_SPLASH].memory_size == 0) return;
    (void)graphics_splash((const uint8_t *)loaded_image->ImageBase + sections[UNIFIED_SECTION_SPLASH].memory_offset,
                          sections[UNIFIED_SECTION_SPLASH].memory_size);
}

static EFI_GRAPHICS_OUTPUT_BLT_PIXEL splash_background(void) {
    // Those machines show their own light grey before the kernel starts.
    if (ST->FirmwareVendor && nocase_compare16(ST->FirmwareVendor, u"Apple") == 0)
        return EFI_GRAPHICS_OUTPUT_BLT_PIXEL{0xC0, 0xC0, 0xC0, 0};
    return EFI_GRAPHICS_OUTPUT_BLT_PIXEL{0, 0, 0, 0};
}

EFI_STATUS graphics_splash(const void *content, size_t size) {
    stub_assert(content);

    EFI_GRAPHICS_OUTPUT_BLT_PIXEL background = splash_background();

    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = NULL;
    EFI_STATUS err = locate_protocol(&gop);
    if (err != EFI_SUCCESS) return err;
    if (!gop) return EFI_NOT_FOUND;

    BmpImage image;
    err = bmp_parse(content, size, &image);
    if (err != EFI_SUCCESS) return err;

    UINTN horizontal = gop->Mode->Info->HorizontalResolution, vertical = gop->Mode->Info->VerticalResolution;
    UINTN x = image.width < horizontal ? (horizontal - image.width) / 2 : 0;
    UINTN y = image.height < vertical ? (vertical - image.height) / 2 : 0;

    err = gop->Blt(gop, &background, EfiBltVideoFill, 0, 0, 0, 0, horizontal, vertical, 0);
    if (err != EFI_SUCCESS) return err;

    // A bitmap too large for the memory left means no splash, not a halt.
    size_t n_pixels, n_bytes;
    if (__builtin_mul_overflow((size_t)image.width, (size_t)image.height, &n_pixels) ||
        __builtin_mul_overflow(n_pixels, sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL), &n_bytes))
        return EFI_OUT_OF_RESOURCES;
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL *buffer = NULL;
    err = BS->AllocatePool(EfiLoaderData, n_bytes, (void **)&buffer);
    if (err != EFI_SUCCESS) return err;

    // The screen's own pixels are what the alpha channel blends over.
    err = gop->Blt(gop, buffer, EfiBltVideoToBltBuffer, x, y, 0, 0, image.width, image.height, 0);
    if (err == EFI_SUCCESS) {
        bmp_to_blt(&image, buffer);
        err = console_switch_mode(EfiConsoleControlScreenGraphics);
    }
    if (err == EFI_SUCCESS) err = gop->Blt(gop, buffer, EfiBltBufferToVideo, 0, 0, x, y, image.width, image.height, 0);

    BS->FreePool(buffer);
    return err;
}

EFI_STATUS console_switch_mode(EFI_CONSOLE_CONTROL_SCREEN_MODE new_mode) {
    EFI_CONSOLE_CONTROL_PROTOCOL *console_control = NULL;
    EFI_STATUS err = locate_protocol(&console_control);
    if (err == EFI_NOT_FOUND || (err == EFI_SUCCESS && !console_control)) return EFI_SUCCESS;
    if (err != EFI_SUCCESS) return err;

    EFI_CONSOLE_CONTROL_SCREEN_MODE current;
    BOOLEAN graphics_exists, std_in_locked;
    err = console_control->GetMode(console_control, &current, &graphics_exists, &std_in_locked);
    if (err != EFI_SUCCESS) return err;
    if (current == new_mode) return EFI_SUCCESS;

    // What was logged in text mode stays readable before the screen changes.
    pause_after_messages();
    err = console_control->SetMode(console_control, new_mode);
    (void)ST->ConOut->EnableCursor(ST->ConOut, false);
    return err;
}

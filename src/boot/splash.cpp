#include "boot/splash.h"

#include "boot/log.h"

// Nothing is shown and no mode is switched yet: the splash screen is not built.

void display_splash(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[]) {
    if (sections[UNIFIED_SECTION_SPLASH].memory_size == 0) return;
    (void)graphics_splash((const uint8_t *)loaded_image->ImageBase + sections[UNIFIED_SECTION_SPLASH].memory_offset,
                          sections[UNIFIED_SECTION_SPLASH].memory_size);
}

EFI_STATUS graphics_splash(const void *content, size_t size) {
    stub_assert(content);
    return EFI_UNSUPPORTED;
}

EFI_STATUS console_switch_mode(EFI_CONSOLE_CONTROL_SCREEN_MODE new_mode) { return EFI_SUCCESS; }

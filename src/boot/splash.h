// Splash bitmap and the legacy console's text/graphics mode.
#pragma once

#include "boot/pe.h"
#include "efi/efi.h"
#include "efi/protocol/loaded-image.h"

enum EFI_CONSOLE_CONTROL_SCREEN_MODE : UINT32 {
    EfiConsoleControlScreenText,
    EfiConsoleControlScreenGraphics,
    EfiConsoleControlScreenMaxValue,
};

// Shows the .splash section when there is one; the result is ignored.
void display_splash(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[]);
EFI_STATUS graphics_splash(const void *content, size_t size);
EFI_STATUS console_switch_mode(EFI_CONSOLE_CONTROL_SCREEN_MODE new_mode);

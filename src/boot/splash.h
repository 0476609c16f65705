// Splash bitmap and the legacy console's text/graphics mode.
#pragma once

#include "boot/pe.h"
#include "efi/efi.h"
#include "efi/protocol/console-control.h"
#include "efi/protocol/loaded-image.h"

// Shows the .splash section when there is one; the result is ignored.
void display_splash(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[]);

// Shows the bitmap centred over the background. Any problem only means no
// splash: nothing is logged, nothing halts.
EFI_STATUS graphics_splash(const void *content, size_t size);

// Switches a legacy console control protocol, when the firmware has one, to
// text or graphics; the messages logged so far get their pause first.
EFI_STATUS console_switch_mode(EFI_CONSOLE_CONTROL_SCREEN_MODE new_mode);

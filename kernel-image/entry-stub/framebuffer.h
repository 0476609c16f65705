// Framebuffer configuration for the kernel's boot console.
#pragma once

#include "efi/efi.h"
#include "kernel-image/core/boot-params.h"

// Chooses a graphics output device and mode and describes it in screen_info.
EFI_STATUS configure_framebuffer(screen_info *screen);
// Reads a video request: the text after "efifb:" of a "video" option.
void read_framebuffer_option(const char *text);

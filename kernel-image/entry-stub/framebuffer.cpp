#include "kernel-image/entry-stub/framebuffer.h"

// PLACEHOLDER (does nothing yet): no graphics output is looked for.
EFI_STATUS configure_framebuffer(screen_info *screen) { return EFI_NOT_FOUND; }

// PLACEHOLDER (does nothing yet): the video request is not read.
void read_framebuffer_option(const char *text) {}

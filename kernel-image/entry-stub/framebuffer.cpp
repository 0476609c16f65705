#include "kernel-image/entry-stub/framebuffer.h"

// PLACEHOLDER (does nothing yet): no graphics output is looked for.
EFI_STATUS configure_framebuffer(screen_info *screen) { return EFI_NOT_FOUND; }

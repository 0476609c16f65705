#include "kernel-image/entry-stub/apple-quirks.h"

// PLACEHOLDER (does nothing yet): neither properties nor set-OS calls.
void apply_apple_firmware_quirks(boot_params *params) {}

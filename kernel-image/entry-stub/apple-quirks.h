// Apple firmware quirks: device properties as setup_data of type 5 and the
// set-OS protocol.
#pragma once

#include "kernel-image/core/boot-params.h"

// Acts only when the firmware vendor is "Apple".
void apply_apple_firmware_quirks(boot_params *params);

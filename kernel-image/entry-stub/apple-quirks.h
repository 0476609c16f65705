// Apple firmware quirks: device properties as setup_data of type 5 and the
// set-OS protocol.
#pragma once

#include "bootproto/boot-params.h"

// The system table's FirmwareVendor is exactly "Apple".
bool firmware_vendor_is_apple();
// Acts only when the firmware vendor is "Apple".
void apply_apple_firmware_quirks(boot_params *params);

// Apple firmware quirks: device properties as setup_data of type 5 and the
// set-OS protocol.
#pragma once

#include "bootproto/boot-params.h"

constexpr uint32_t SETUP_DATA_APPLE_PROPERTIES = 5;

// The system table's FirmwareVendor is exactly "Apple".
bool firmware_vendor_is_apple();
// Acts only when the firmware vendor is "Apple".
void apply_apple_firmware_quirks(boot_params *params);

// Secure Boot state and the memory-overwrite request.
#pragma once

#include <stdint.h>

// The Secure Boot state for boot_params: 1 undetermined, 2 disabled, 3 enabled.
uint8_t query_secure_boot_state(void);
// Asks the firmware to wipe memory on the next reset.
void request_memory_wipe_on_reset(void);

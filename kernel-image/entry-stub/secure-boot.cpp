#include "kernel-image/entry-stub/secure-boot.h"

// PLACEHOLDER (does nothing yet): no variable is read; 0 ("not yet
// determined") leaves the secure_boot field as it was.
uint8_t query_secure_boot_state(void) { return 0; }

// PLACEHOLDER (does nothing yet): the request variable is not touched.
void request_memory_wipe_on_reset(void) {}

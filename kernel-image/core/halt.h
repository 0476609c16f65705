// Stopping the processor for good.
#pragma once

// cli; hlt in an endless loop. Host builds leave through host_halt(), the
// tests' halt seam, so a halting path ends a test instead of hanging it.
[[noreturn]] void halt_processor_forever(void);

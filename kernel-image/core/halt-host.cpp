/*
 * Ends a host run by handing a fixed reason to host_halt.
 */
#include "halt.h"
#include "host-seam.h"

void halt_processor_forever(void) { host_halt("processor halted"); }

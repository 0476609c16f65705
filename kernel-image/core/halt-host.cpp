#include "host-seam.h"
#include "kernel-image/core/halt.h"

void halt_processor_forever(void) { host_halt("processor halted"); }

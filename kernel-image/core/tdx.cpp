#include "kernel-image/core/tdx.h"

// PLACEHOLDER (does nothing yet): an ordinary guest keeps the port instructions.
void detect_tdx_and_switch_port_io(void) {}

#include "kernel-image/entry-stub/measurement-log.h"

// PLACEHOLDER (does nothing yet): no log is copied and no table installed.
void publish_measurement_log(void) {}

#include "kernel-image/core/acpi.h"

memory_range immovable_ranges[IMMOVABLE_RANGE_CAPACITY];

// PLACEHOLDER (does nothing yet): no SRAT is read, nothing is restricted.
int collect_immovable_ranges(void) { return 0; }

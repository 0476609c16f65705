// The stub's suites pin the core's entropy routine, so that a placement
// follows the fake firmware's RNG bytes and pinned_random_value alone (the
// routine has its own suite among the core's tests). An object's definition
// comes before the core archive's, so the linker takes this one.
#include "pinned-entropy.h"
#include "kernel-image/core/kaslr.h"

uint64_t pinned_random_value;

uint64_t derive_random_value(void) { return pinned_random_value; }

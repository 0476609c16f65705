// The stack guard and its seeding. The guard starts from a fixed value so that
// checks work even before seeding.
#include "boot/stack-guard.h"

uintptr_t __security_cookie = (uintptr_t)0x5e1c3d7a9b04f2c6ull;

// Only the firmware's random number source can make the guard secret; until
// it is used here the built-in value stays in force.
__attribute__((no_stack_protector)) void stack_guard_seed(void) {}

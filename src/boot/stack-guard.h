// The guard value that the compiler's stack-protection checks compare against
// on firmware (every function with a local buffer).
#pragma once

#include <stdint.h>

// Named as the firmware target's stack-protection code expects it.
extern "C" uintptr_t __security_cookie;

// A guard value from the firmware's RNG protocol, else from RDRAND, else
// from the time-stamp counter.
uintptr_t stack_guard_random_value(void);

// Replaces the built-in guard value before anything protected runs; called
// first thing by the entry point, from a frame that holds no buffer.
void stack_guard_seed(void);

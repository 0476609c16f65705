// What derive_random_value returns in the stub's suites (0 unless a test sets it).
#pragma once

#include <stdint.h>

extern uint64_t pinned_random_value;

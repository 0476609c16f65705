// The first MiB of physical memory as host builds of the core see it. A test
// process cannot map these addresses, so physical_bytes() lands here for them.
#pragma once

#include <stdint.h>

constexpr uint64_t HOST_LOW_MEMORY_SIZE = 0x100000;
// Reads that start below 1 MiB may run a little past it (a 36-byte RSDP
// candidate at 0xffff0): the model has room for them.
constexpr uint64_t HOST_LOW_MEMORY_SLACK = 0x1000;

extern uint8_t host_low_memory[HOST_LOW_MEMORY_SIZE + HOST_LOW_MEMORY_SLACK];

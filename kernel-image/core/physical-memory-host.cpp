#include "physical-memory-host.h"

#include "physical-memory.h"

uint8_t host_low_memory[HOST_LOW_MEMORY_SIZE + HOST_LOW_MEMORY_SLACK];

// Host addresses never lie in the first MiB, so the two cannot be confused.
uint8_t *physical_bytes(uint64_t address) {
    if (address < HOST_LOW_MEMORY_SIZE) return host_low_memory + address;
    return (uint8_t *)(uintptr_t)address;
}

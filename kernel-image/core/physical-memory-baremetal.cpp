/*
 * Turns a physical address into a pointer unchanged, relying on identity mapping.
 */
#include "physical-memory.h"

uint8_t *physical_bytes(uint64_t address) { return (uint8_t *)(uintptr_t)address; }

// Physical memory that the core reads or borrows at addresses the platform
// fixes or that firmware tables name: the BIOS data area, the EBDA, the BIOS
// ROM area, ACPI and EFI tables, low memory for the paging trampoline. The
// core runs identity-mapped, so on bare metal this is the address itself;
// host builds map the first MiB to a model that tests fill
// (physical-memory-host.h) and pass every other address through.
#pragma once

#include <stdint.h>

uint8_t *physical_bytes(uint64_t address);

inline uint16_t physical_read_u16(uint64_t address) {
    const uint8_t *p = physical_bytes(address);
    return (uint16_t)(p[0] | p[1] << 8);
}

// The ACPI tables that the decompressor reads before the kernel runs: the
// RSDP (handed to the kernel in acpi_rsdp_addr) and the SRAT's memory ranges
// that are not hot-pluggable (the address randomisation keeps the kernel
// inside them).
#pragma once

#include <stdint.h>

struct memory_range {
    uint64_t start;
    uint64_t size;
};

constexpr int IMMOVABLE_RANGE_CAPACITY = 2048;

// Filled by collect_immovable_ranges; its count says how many are valid.
extern memory_range immovable_ranges[IMMOVABLE_RANGE_CAPACITY];

// Physical address of the RSDP, or 0: the loader's acpi_rsdp_addr, else the
// EFI configuration table (ACPI 2.0, then 1.0), else the EBDA and the BIOS
// area 0xe0000-0xfffff. Reads boot_params_ptr; fatal when the page claims EFI
// firmware without a system or configuration table.
uint64_t locate_rsdp(void);
// Number of SRAT memory ranges stored in immovable_ranges; 0 means no
// restriction (acpi=off, no SRAT, a malformed SRAT, or too many ranges).
int collect_immovable_ranges(void);

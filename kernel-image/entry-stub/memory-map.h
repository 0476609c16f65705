// The memory-map buffer that every memory-map reader of the entry stub uses;
// the same layout is the payload of the boot memory map configuration table.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

struct boot_memmap_table {
    uint64_t MemoryMapSize;   // bytes of descriptors the last GetMemoryMap returned
    uint64_t DescriptorSize;  // stride between descriptors
    uint32_t DescriptorVersion;
    uint32_t Reserved;  // zero
    uint64_t MapKey;
    uint64_t BufferSize;    // room for descriptors
    uint8_t descriptors[];  // EFI_MEMORY_DESCRIPTOR records, DescriptorSize apart
};
static_assert(sizeof(boot_memmap_table) == 40);

// Spare descriptors beyond the first size report, so that a map that grows
// between reads still fits.
constexpr uint32_t MEMMAP_SPARE_DESCRIPTORS = 32;

inline uint64_t memmap_descriptor_count(const boot_memmap_table *map) {
    return map->DescriptorSize ? map->MemoryMapSize / map->DescriptorSize : 0;
}
inline EFI_MEMORY_DESCRIPTOR *memmap_descriptor(boot_memmap_table *map, uint64_t index) {
    return (EFI_MEMORY_DESCRIPTOR *)(map->descriptors + index * map->DescriptorSize);
}

// Allocates a buffer, fills it with the current map and hands it to *out.
// With install the buffer lies in ACPI-reclaim pool and is published as the
// boot memory map table before the map is read; otherwise it is loader-data
// pool that the caller frees.
EFI_STATUS fetch_memory_map(boot_memmap_table **out, bool install);

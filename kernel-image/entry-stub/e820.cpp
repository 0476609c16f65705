#include "e820.h"

#include "core/kaslr.h"
#include "core/setup-data.h"
#include "unaccepted-memory.h"

// Room in the extension for what boot_params cannot hold of a map that grows
// by the spare descriptors, beyond the 128 entries of boot_params; so at most
// 96 descriptors need none.
constexpr uint64_t E820_EXTENSION_THRESHOLD = 96;

uint32_t e820_type_of(const EFI_MEMORY_DESCRIPTOR *descriptor) {
    // Matters only for the types that would otherwise be plain RAM; reserved, ACPI and unaccepted
    // ranges keep their type whatever this attribute says.
    bool soft_reserved = (descriptor->Attribute & EFI_MEMORY_SP) && honour_soft_reserved();
    switch (descriptor->Type) {
    case EfiReservedMemoryType:
    case EfiRuntimeServicesCode:
    case EfiRuntimeServicesData:
    case EfiMemoryMappedIO:
    case EfiMemoryMappedIOPortSpace:
    case EfiPalCode:
        return E820_RESERVED;
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
        return soft_reserved ? E820_SOFT_RESERVED : E820_RAM;
    case EfiUnusableMemory:
        return E820_UNUSABLE;
    case EfiACPIReclaimMemory:
        return E820_ACPI;
    case EfiACPIMemoryNVS:
        return E820_NVS;
    case EfiPersistentMemory:
        return E820_PMEM;
    case EfiUnacceptedMemoryType:
        return E820_RAM;
    default:
        return 0;
    }
}

uint64_t e820_extension_size(uint64_t descriptors) {
    if (descriptors <= E820_EXTENSION_THRESHOLD) return 0;
    // For 100 descriptors this reserves 4 entries and the node header, enough for a map that later
    // grows to 132 with nothing joined.
    return (descriptors - E820_EXTENSION_THRESHOLD) * sizeof(e820_entry) + sizeof(setup_data);
}

void append_setup_data(boot_params *params, setup_data *node) {
    // The walk ends on the 0 after the last node, or on the link to a node
    // that fails the checks: the new node goes there, cutting the rest off.
    setup_data_walk walk;
    for (uint64_t at = setup_data_begin(&walk, params); at; at = setup_data_next(&walk)) {}
    set_setup_data_link(&walk, (uint64_t)(uintptr_t)node);
}

EFI_STATUS convert_memory_map_to_e820(boot_params *params, const uint8_t *descriptors, uint64_t count,
                                      uint64_t descriptor_size, setup_data *extension, uint64_t extension_size) {
    e820_entry *next = params->e820_table;
    e820_entry *previous = nullptr;
    uint64_t entries = 0;

    for (uint64_t i = 0; i < count; i++) {
        const EFI_MEMORY_DESCRIPTOR *d = (const EFI_MEMORY_DESCRIPTOR *)(descriptors + i * descriptor_size);
        uint32_t type = e820_type_of(d);
        if (type == 0) continue;
        uint64_t size = d->NumberOfPages * EFI_PAGE_SIZE;
        // Recorded before the join below, because unaccepted memory also maps to E820_RAM and may
        // vanish into the preceding entry.
        if (d->Type == EfiUnacceptedMemoryType) note_unaccepted_range(d->PhysicalStart, d->PhysicalStart + size);

        // Only the last written entry is compared, so ranges join when the map lists them back to
        // back: [0x100000, 0x200000) and [0x200000, 0x300000) become one entry of size 0x200000.
        // This also works across the move to the extension, since the pointer stays on the table's
        // last entry.
        if (previous && previous->type == type && previous->addr + previous->size == d->PhysicalStart) {
            previous->size += size;
            continue;
        }
        // True once, when the 129th entry is about to be written. The size check there assumes no
        // further joins, so later entries need no check of their own: at i = 130 of 140 it asks
        // for room for 10.
        if (entries == E820_TABLE_ENTRIES) {
            // The rest of the map, this descriptor included, must fit the extension.
            if (!extension || extension_size < (count - i) * sizeof(e820_entry) + sizeof(setup_data))
                return EFI_BUFFER_TOO_SMALL;
            next = (e820_entry *)extension->data;
        }
        next->addr = d->PhysicalStart;
        next->size = size;
        next->type = type;
        previous = next++;
        entries++;
    }

    if (entries > E820_TABLE_ENTRIES) {
        extension->next = 0;
        extension->type = SETUP_DATA_E820_EXT;
        extension->len = (uint32_t)((entries - E820_TABLE_ENTRIES) * sizeof(e820_entry));
        append_setup_data(params, extension);
    }
    params->e820_entries = (uint8_t)(entries < E820_TABLE_ENTRIES ? entries : E820_TABLE_ENTRIES);
    return EFI_SUCCESS;
}

/*
 * Reads the firmware's memory map into a single pool buffer. A first call without a buffer reports
 * the sizes, the buffer is allocated with slack and optionally published, and only then does a
 * second call fill it.
 */
#include "memory-map.h"

#include "boot-services.h"

EFI_STATUS fetch_memory_map(boot_memmap_table **out, bool install) {
    uint64_t size = 0, key = 0, descriptor_size = 0;
    uint32_t version = 0;
    EFI_STATUS status = fw_get_memory_map(&size, nullptr, &key, &descriptor_size, &version);
    // With no buffer, EFI_BUFFER_TOO_SMALL is the expected answer; after any other status the size
    // and stride cannot be used.
    if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;

    // The allocation and the table installation below can themselves add descriptors. With a
    // 48-byte stride the slack is 32 * 48 = 1536 bytes.
    uint64_t room = size + MEMMAP_SPARE_DESCRIPTORS * descriptor_size;
    boot_memmap_table *map = nullptr;
    status = fw_allocate_pool(install ? EfiACPIReclaimMemory : EfiLoaderData, sizeof(boot_memmap_table) + room,
                              (void **)&map);
    if (status != EFI_SUCCESS) return status;
    map->DescriptorSize = descriptor_size;
    map->DescriptorVersion = version;
    map->Reserved = 0;
    map->MapKey = key;
    map->BufferSize = room;

    if (install) {
        status = fw_install_configuration_table(&BOOT_MEMMAP_TABLE_GUID, map);
        if (status != EFI_SUCCESS) {
            fw_free_pool(map);
            return status;
        }
    }

    map->MemoryMapSize = map->BufferSize;
    status = fw_get_memory_map(&map->MemoryMapSize, map->descriptors, &map->MapKey, &map->DescriptorSize,
                               &map->DescriptorVersion);
    if (status != EFI_SUCCESS) {
        // Installing null removes the table entry, so that the configuration table does not keep
        // pointing at freed pool.
        if (install) fw_install_configuration_table(&BOOT_MEMMAP_TABLE_GUID, nullptr);
        fw_free_pool(map);
        return status;
    }
    *out = map;
    return EFI_SUCCESS;
}

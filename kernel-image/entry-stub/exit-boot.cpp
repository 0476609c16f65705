#include "exit-boot.h"

#include "boot-services.h"
#include "core/console.h"
#include "core/halt.h"
#include "core/serial.h"
#include "e820.h"
#include "efi-options.h"
#include "firmware-layout.h"
#include "pool.h"
#include "unaccepted-memory.h"

constexpr uint32_t EFI_LOADER_SIGNATURE_64 = 0x34364c45;  // "EL64"
constexpr uint32_t EFI_LOADER_SIGNATURE_32 = 0x32334c45;  // "EL32"
constexpr uint32_t ALT_MEM_K_VALUE = 0x8000;

// Set once ExitBootServices has been called in this exit, whatever it
// answered: from then on the firmware may have begun to shut boot services
// down, and nothing may be freed any more.
static bool exit_boot_services_called;

EFI_STATUS record_boot_memmap(boot_memmap_table *map, const exit_boot_context *context) {
    efi_info_block *efi = context->efi_info;
    uint64_t systab = (uint64_t)(uintptr_t)system_table;
    uint64_t memmap = (uint64_t)(uintptr_t)map->descriptors;
    efi->efi_loader_signature = firmware_is_native ? EFI_LOADER_SIGNATURE_64 : EFI_LOADER_SIGNATURE_32;
    efi->efi_systab = (uint32_t)systab;
    efi->efi_systab_hi = (uint32_t)(systab >> 32);
    efi->efi_memdesc_size = (uint32_t)map->DescriptorSize;
    efi->efi_memdesc_version = map->DescriptorVersion;
    efi->efi_memmap = (uint32_t)memmap;
    efi->efi_memmap_hi = (uint32_t)(memmap >> 32);
    efi->efi_memmap_size = (uint32_t)map->MemoryMapSize;
    return EFI_SUCCESS;
}

EFI_STATUS exit_boot_services_retry(EFI_HANDLE image, const exit_boot_context *context, exit_boot_callback callback) {
    if (opt_efi_disable_early_pci_dma) quiesce_pci_bridges();

    boot_memmap_table *map = nullptr;
    EFI_STATUS status = fetch_memory_map(&map, true);
    if (status != EFI_SUCCESS) return status;
    status = callback(map, context);
    if (status != EFI_SUCCESS) return status;

    exit_boot_services_called = true;
    status = fw_exit_boot_services(image, map->MapKey);
    if (status != EFI_INVALID_PARAMETER) return status;

    // The map changed since it was read. Read it again into the same buffer
    // (the spare descriptors absorb its growth; no allocation is allowed
    // now) and try once more.
    map->MemoryMapSize = map->BufferSize;
    status = fw_get_memory_map(&map->MemoryMapSize, map->descriptors, &map->MapKey, &map->DescriptorSize,
                               &map->DescriptorVersion);
    if (status != EFI_SUCCESS) return status;
    status = callback(map, context);
    if (status != EFI_SUCCESS) return status;
    return fw_exit_boot_services(image, map->MapKey);
}

// After the exit neither the firmware's console nor Exit remains: the early
// serial console, when the command line names one, is the only place left
// to report the failure. The kernel must not start with a partial map.
[[noreturn]] static void halt_after_failed_conversion(boot_params *params) {
    boot_params_ptr = params;
    setup_early_console_from_options();
    console_write_string("EFI stub: ERROR: exit_boot() failed!\n");
    console_write_string("EFI stub: ERROR: efi_stub_entry() failed!\n");
    halt_processor_forever();
}

EFI_STATUS exit_boot(boot_params *params, EFI_HANDLE image) {
    exit_boot_context context = {params, &params->efi_info};
    exit_boot_services_called = false;

    boot_memmap_table *map = nullptr;
    EFI_STATUS status = fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS) return status;
    uint64_t count = memmap_descriptor_count(map);

    // Boot services are gone when the extension is filled: allocate it now.
    setup_data *extension = nullptr;
    uint64_t extension_size = e820_extension_size(count);
    if (extension_size) {
        status = fw_allocate_pool(EfiLoaderData, extension_size, (void **)&extension);
        if (status != EFI_SUCCESS) {
            release_pool_ptr(&map);
            return status;
        }
    }

    status = prepare_unaccepted_table(count, map);
    release_pool_ptr(&map);
    if (status == EFI_SUCCESS) status = exit_boot_services_retry(image, &context, record_boot_memmap);
    if (status != EFI_SUCCESS) {
        // A refused ExitBootServices leaves the extension to the firmware:
        // FreePool may no longer be served.
        if (!exit_boot_services_called) release_pool_ptr(&extension);
        return status;
    }

    params->alt_mem_k = ALT_MEM_K_VALUE;
    const efi_info_block *efi = &params->efi_info;
    const uint8_t *descriptors = (const uint8_t *)(uintptr_t)(efi->efi_memmap | (uint64_t)efi->efi_memmap_hi << 32);
    uint64_t count_final = efi->efi_memdesc_size ? efi->efi_memmap_size / efi->efi_memdesc_size : 0;
    status = convert_memory_map_to_e820(params, descriptors, count_final, efi->efi_memdesc_size, extension,
                                        extension_size);
    if (status != EFI_SUCCESS) halt_after_failed_conversion(params);
    return EFI_SUCCESS;
}

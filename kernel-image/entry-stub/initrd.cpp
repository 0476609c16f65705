#include "initrd.h"

#include "boot-services.h"
#include "efi-log.h"
#include "efi-options.h"
#include "efi/guids.h"
#include "efi/protocol/device-path.h"
#include "efi/protocol/load-file.h"
#include "loader-protocols.h"
#include "page-alloc.h"
#include "pool.h"
#include "tagged-measurement.h"

// The vendor media node under which a loader offers the initrd through
// LoadFile2, and the end of the path.
struct __attribute__((packed)) initrd_media_device_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
};
// Each length is stored low byte first, 20 for the vendor node and 4 for the end node, so the high
// byte is 0. Path walkers step from node to node by these lengths, hence the packed struct.
static const initrd_media_device_path initrd_media_path = {
    {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, INITRD_MEDIA_GUID},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}},
};

// The initrd that the loader serves. *allocated: the bytes the pages were
// allocated for (the reported size may be smaller).
static EFI_STATUS load_initrd_from_load_file2(uint64_t hard_limit, uint64_t *base, uint64_t *size,
                                              uint64_t *allocated) {
    const EFI_DEVICE_PATH_PROTOCOL *path = &initrd_media_path.vendor.Header;
    uint64_t handle = 0;
    EFI_STATUS status = fw_locate_device_path(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (status != EFI_SUCCESS) return status;
    void *load_file = nullptr;
    status = fw_handle_protocol((EFI_HANDLE)(uintptr_t)handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file);
    if (status != EFI_SUCCESS) return status;

    uint64_t wanted = 0;
    // A null buffer only asks for the size, so EFI_BUFFER_TOO_SMALL is the one answer that leaves
    // a usable value in wanted.
    if (load_file2_load(load_file, path, &wanted, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
    uint64_t pages = 0;
    status = alloc_pages_under(wanted, &pages, hard_limit);
    if (status != EFI_SUCCESS) return status;

    uint64_t got = wanted;
    if (load_file2_load(load_file, path, &got, (void *)(uintptr_t)pages) != EFI_SUCCESS) {
        release_pages(wanted, pages);
        return EFI_LOAD_ERROR;
    }
    // The size of what was copied, which cannot exceed the buffer we offered.
    if (got > wanted) got = wanted;
    stub_info("Loaded initrd from ORVIX_EFI_INITRD_MEDIA_GUID device path\n");
    *base = pages;
    *size = got;
    *allocated = wanted;
    return EFI_SUCCESS;
}

static EFI_STATUS initrd_failed(EFI_STATUS status) {
    stub_error("Failed to load initrd: 0x%lx\n", (uint64_t)status);
    return status;
}

EFI_STATUS obtain_initrd(void *loaded_image, uint64_t soft_limit, uint64_t hard_limit,
                         initrd_location_table **table_out) {
    if (opt_noinitrd) return EFI_SUCCESS;

    uint64_t base = 0, size = 0, allocated = 0;
    EFI_STATUS status = load_initrd_from_load_file2(hard_limit, &base, &size, &allocated);
    // Only a missing device path leads to the command line; a LoadFile2 that exists but fails is
    // an error.
    if (status == EFI_NOT_FOUND) {
        // The handover entries have no loaded image, hence no options to read.
        if (!loaded_image) return EFI_SUCCESS;
        // 14 is the byte length of the seven UTF-16 units without the NUL.
        status = gather_option_files(loaded_image, u"initrd=", 14, soft_limit, hard_limit, &base, &size);
        if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
        if (status != EFI_SUCCESS) return initrd_failed(status);
        allocated = size;
        stub_info("Loaded initrd from command line option\n");
    } else if (status != EFI_SUCCESS) {
        return initrd_failed(status);
    }

    if (size && record_tagged_measurement(base, size, TAGGED_EVENT_INITRD) == EFI_SUCCESS)
        stub_info("Measured initrd data into PCR 9\n");

    initrd_location_table *table = nullptr;
    status = fw_allocate_pool(EfiLoaderData, sizeof *table, (void **)&table);
    if (status != EFI_SUCCESS) {
        // The allocated size counts here, not the reported one: 10000 bytes announced and 8000
        // delivered are three 4 KiB pages against two.
        release_pages(allocated, base);
        return initrd_failed(status);
    }
    table->base = base;
    table->size = size;
    status = fw_install_configuration_table(&INITRD_MEDIA_GUID, table);
    if (status != EFI_SUCCESS) {
        release_pool_ptr(&table);
        release_pages(allocated, base);
        return initrd_failed(status);
    }
    // The firmware now refers to the table, so it stays allocated. The early successes above leave
    // *table_out unwritten, so the caller has to preset it.
    if (table_out) *table_out = table;
    return EFI_SUCCESS;
}

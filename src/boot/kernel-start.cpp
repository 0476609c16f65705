#include "boot/kernel-start.h"

#include "boot/kernel-start-handover.h"
#include "boot/log.h"
#include "boot/pe.h"
#include "boot/secure-boot.h"
#include "boot/util.h"
#include "efi/protocol/loaded-image.h"
#include "fundamental/string-util.h"

#define VENDOR_MEDIA_DEVICE_PATH(guid)                                                                                 \
    {                                                                                                                  \
        {{MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, guid}, {                               \
            END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, { sizeof(EFI_DEVICE_PATH_PROTOCOL), 0 }              \
        }                                                                                                              \
    }

const VendorMediaDevicePath initrd_media_device_path = VENDOR_MEDIA_DEVICE_PATH(ORVIX_EFI_INITRD_MEDIA_GUID);

bool validate_payload(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *file_buffer,
                      size_t file_size) {
    const KernelValidationContext *payload = (const KernelValidationContext *)context;
    stub_assert(payload);

    // Only the path object of this very start, not an equal one elsewhere.
    if (device_path != payload->device_path) return false;
    // The Security protocol's call carries no buffer: the path decides.
    if (!file_buffer) return true;
    return file_buffer == payload->addr && file_size == payload->len;
}

EFI_STATUS load_image(EFI_HANDLE parent, const void *source, size_t len, EFI_HANDLE *ret_image) {
    stub_assert(source);

    VendorMediaDevicePath kernel_path = VENDOR_MEDIA_DEVICE_PATH(KERNEL_MEDIA_GUID);
    KernelValidationContext context = {source, len, &kernel_path.vendor.Header};

    if (secure_boot_variable_set()) hook_security_protocols(validate_payload, &context);

    EFI_HANDLE image = NULL;
    EFI_STATUS err = BS->LoadImage(/* BootPolicy= */ false, parent, &kernel_path.vendor.Header, (void *)source, len,
                                   &image);
    unhook_security_protocols();

    *ret_image = image;
    return err;
}

EFI_STATUS EFIAPI initrd_load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path,
                                   BOOLEAN boot_policy, UINTN *buffer_size, void *buffer) {
    if (!file_path || !buffer_size) return EFI_INVALID_PARAMETER;
    if (!self) return EFI_INVALID_PARAMETER;
    if (boot_policy) return EFI_UNSUPPORTED;

    const InitrdLoadFile *loader = (const InitrdLoadFile *)self;
    if (loader->length == 0 || loader->address == 0) return EFI_NOT_FOUND;

    if (!buffer || *buffer_size < loader->length) {
        *buffer_size = loader->length;
        return EFI_BUFFER_TOO_SMALL;
    }

    __builtin_memcpy(buffer, PHYSICAL_ADDRESS_TO_POINTER(loader->address), loader->length);
    *buffer_size = loader->length;
    return EFI_SUCCESS;
}

uint32_t compat_entry_point(const void *compat, size_t compat_size) {
    const uint8_t *p = (const uint8_t *)compat;
    size_t remaining = compat_size;

    while (remaining >= sizeof(CompatEntry)) {
        CompatEntry record;
        __builtin_memcpy(&record, p, sizeof(record));
        if (record.type == COMPAT_ENTRY_TYPE_END || record.size == 0 || record.size > remaining) break;

        if (record.type == COMPAT_ENTRY_TYPE_PE && record.size >= sizeof(CompatEntry) &&
            record.machine == PE_MACHINE_X64)
            return record.entry_point;  // 0 counts as no entry

        p += record.size;
        remaining -= record.size;
    }
    return 0;
}

// Puts the initrd behind LoadFile2 on the initrd media device path.
static EFI_STATUS initrd_register(const iovec *initrd, EFI_HANDLE *ret_handle, InitrdLoadFile **ret_loader) {
    // Someone else answering for this path would hand the kernel image a
    // different initrd.
    EFI_DEVICE_PATH_PROTOCOL *path = (EFI_DEVICE_PATH_PROTOCOL *)&initrd_media_device_path;
    EFI_HANDLE existing = NULL;
    if (BS->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &existing) != EFI_NOT_FOUND)
        return EFI_ALREADY_STARTED;

    InitrdLoadFile *loader = (InitrdLoadFile *)xmalloc(sizeof(InitrdLoadFile));
    *loader = InitrdLoadFile{{initrd_load_file}, (uint64_t)(uintptr_t)initrd->iov_base, initrd->iov_len};

    EFI_HANDLE handle = NULL;
    EFI_STATUS err = BS->InstallMultipleProtocolInterfaces(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                           (void *)&initrd_media_device_path,
                                                           &EFI_LOAD_FILE2_PROTOCOL_GUID, loader, (void *)NULL);
    if (EFI_ERROR(err)) {
        free_pool(loader);
        return err;
    }

    *ret_handle = handle;
    *ret_loader = loader;
    return EFI_SUCCESS;
}

static void initrd_unregister(EFI_HANDLE *handle, InitrdLoadFile *loader) {
    if (!*handle) return;

    EFI_LOAD_FILE2_PROTOCOL *installed = NULL;
    if (handle_protocol(*handle, &installed) == EFI_SUCCESS &&
        BS->UninstallMultipleProtocolInterfaces(*handle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                (void *)&initrd_media_device_path, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                                                loader, (void *)NULL) == EFI_SUCCESS)
        free_pool(loader);
    *handle = NULL;
}

EFI_STATUS orvix_exec(EFI_HANDLE parent, const CHAR16 *cmdline, const iovec *kernel, const iovec *initrd) {
    stub_assert(parent);
    stub_assert(iovec_is_set(kernel));
    stub_assert(iovec_is_valid(initrd));

    // Every header read below stays within the kernel span.
    const PeFileHeader *pe = NULL;
    const PeSectionHeader *section_table = NULL;
    size_t n_section_table = 0;
    if (pe_section_table_from_buffer(kernel->iov_base, kernel->iov_len, /* allow_compatibility= */ true, &pe,
                                     &section_table, &n_section_table) != EFI_SUCCESS)
        return log_error_status(EFI_LOAD_ERROR, "Bad kernel image: %m");

    if (pe->MajorImageVersion == 0) return orvix_exec_efi_handover(parent, cmdline, kernel, initrd, pe->SizeOfImage);

    uint32_t compat_entry = 0;
    if (pe->Machine != PE_MACHINE_X64) {
        // A .compat section that does not lie within the buffer is treated
        // as absent.
        SectionSpan sections[KERNEL_SECTION_COUNT] = {};
        pe_locate_sections(section_table, n_section_table, kernel_sections, (uint64_t)(uintptr_t)kernel->iov_base,
                           kernel->iov_len, sections);
        const SectionSpan *compat = &sections[KERNEL_SECTION_COMPAT];
        if (compat->memory_size > 0)
            compat_entry = compat_entry_point((const uint8_t *)kernel->iov_base + compat->memory_offset,
                                              compat->memory_size);
        if (compat_entry == 0) return orvix_exec_efi_handover(parent, cmdline, kernel, initrd, pe->SizeOfImage);
    }

    EFI_HANDLE kernel_image = NULL, initrd_handle = NULL;
    InitrdLoadFile *initrd_loader = NULL;
    EFI_LOADED_IMAGE_PROTOCOL *kernel_loaded_image = NULL;

    EFI_STATUS err = load_image(parent, kernel->iov_base, kernel->iov_len, &kernel_image);
    if (EFI_ERROR(err)) {
        log_error_status(err, "Error loading kernel image: %m");
        goto cleanup;
    }

    err = handle_protocol(kernel_image, &kernel_loaded_image);
    if (EFI_ERROR(err)) {
        log_error_status(err, "Error getting kernel loaded image protocol: %m");
        goto cleanup;
    }

    if (cmdline) {
        // Borrowed: the string stays the caller's.
        kernel_loaded_image->LoadOptions = (void *)cmdline;
        kernel_loaded_image->LoadOptionsSize = (UINT32)((str16_len(cmdline) + 1) * sizeof(CHAR16));
    }

    if (initrd->iov_base && initrd->iov_len > 0) {
        err = initrd_register(initrd, &initrd_handle, &initrd_loader);
        if (EFI_ERROR(err)) {
            log_error_status(err, "Error registering initrd: %m");
            goto cleanup;
        }
    }

    pause_after_messages();

    err = BS->StartImage(kernel_image, NULL, NULL);
    // Firmware that refuses a kernel image declaring no machine: enter it
    // where its .compat section says.
    if (err == EFI_UNSUPPORTED && compat_entry != 0) {
        compat_entry_t entry = (compat_entry_t)((uint8_t *)kernel_loaded_image->ImageBase + compat_entry);
        err = entry(kernel_image, ST);
    }

    // The kernel image never returns on success, so any return is reported.
    log_error_status(err, "Error starting kernel image: %m");

cleanup:
    initrd_unregister(&initrd_handle, initrd_loader);
    if (kernel_image) BS->UnloadImage(kernel_image);
    return err;
}

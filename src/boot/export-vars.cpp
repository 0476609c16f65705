// Boot-loader-interface variables: what the booted system learns about how it
// was started.
#include "boot/export-vars.h"

#include "boot/device-path-util.h"
#include "boot/efi-string.h"
#include "boot/efivars.h"
#include "boot/identity.h"
#include "boot/log.h"
#include "boot/part-discovery.h"
#include "boot/util.h"
#include "efi/guids.h"

// The stub's feature mask; the booted system tests the bits, the stub none.
#define STUB_FEATURES 0x7FFull

// A boot loader that started us may already have said these; its word wins.
static bool loader_variable_set(const CHAR16 *name) {
    // With both outputs NULL, efivar_get_raw frees the contents it read and only the status
    // counts. Any failure, not just a missing variable, counts as unset, so the stub then tries to
    // write its own value.
    return efivar_get_raw(&LOADER_VARIABLE_GUID, name, NULL, NULL) == EFI_SUCCESS;
}

// Returns a pool string that the caller frees, or NULL when the image has no file path or the path
// cannot be turned into text.
static CHAR16 *image_identifier(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
    CHAR16 *text = NULL;
    if (!loaded_image->FilePath || device_path_to_str(loaded_image->FilePath, &text) != EFI_SUCCESS) return NULL;
    return text;
}

void export_common_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
    stub_assert(loaded_image);

    if (loaded_image->DeviceHandle && !loader_variable_set(u"LoaderDevicePartUUID")) {
        CHAR16 *uuid = partition_uuid_from_device(loaded_image->DeviceHandle);
        // A failed write is dropped, and the remaining variables are still tried.
        if (uuid) (void)efivar_set_str16(&LOADER_VARIABLE_GUID, u"LoaderDevicePartUUID", uuid);
        free_pool(uuid);
    }

    if (loaded_image->FilePath && !loader_variable_set(u"LoaderImageIdentifier")) {
        CHAR16 *identifier = image_identifier(loaded_image);
        if (identifier) (void)efivar_set_str16(&LOADER_VARIABLE_GUID, u"LoaderImageIdentifier", identifier);
        free_pool(identifier);
    }

    if (!loader_variable_set(u"LoaderFirmwareInfo")) {
        // The revision is split into its upper 16 bits and its lower 16 bits, the latter padded to
        // two digits: 0x00020005 prints as 2.05.
        CHAR16 *info = xprintf16("%ls %u.%02u", ST->FirmwareVendor, ST->FirmwareRevision >> 16,
                                 ST->FirmwareRevision & 0xFFFFu);
        (void)efivar_set_str16(&LOADER_VARIABLE_GUID, u"LoaderFirmwareInfo", info);
        BS->FreePool(info);
    }

    if (!loader_variable_set(u"LoaderFirmwareType")) {
        // The UEFI version is packed the same way: 0x00020046 holds 2 and 70, which gives "UEFI
        // 2.70".
        CHAR16 *type = xprintf16("UEFI %u.%02u", ST->Hdr.Revision >> 16, ST->Hdr.Revision & 0xFFFFu);
        (void)efivar_set_str16(&LOADER_VARIABLE_GUID, u"LoaderFirmwareType", type);
        BS->FreePool(type);
    }
}

// Unlike export_common_variables, this does not look for existing values: the variables describe
// the stub itself, so each write is tried over whatever was there.
void export_stub_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile) {
    stub_assert(loaded_image);

    (void)efivar_set_str16(&LOADER_VARIABLE_GUID, u"StubInfo", u"" STUB_IDENTITY);

    // A raw little-endian number, not text.
    uint64_t features = STUB_FEATURES;
    (void)RT->SetVariable(u"StubFeatures", &LOADER_VARIABLE_GUID, EFI_VARIABLE_STUB_ATTRIBUTES, sizeof(features),
                          &features);

    (void)efivar_set_uint64_str16(&LOADER_VARIABLE_GUID, u"StubProfile", profile);

    if (loaded_image->DeviceHandle) {
        CHAR16 *uuid = partition_uuid_from_device(loaded_image->DeviceHandle);
        if (uuid) (void)efivar_set_str16(&LOADER_VARIABLE_GUID, u"StubDevicePartUUID", uuid);
        free_pool(uuid);
    }

    // No FilePath test is needed here, since image_identifier answers NULL for a missing one.
    CHAR16 *identifier = image_identifier(loaded_image);
    if (identifier) (void)efivar_set_str16(&LOADER_VARIABLE_GUID, u"StubImageIdentifier", identifier);
    free_pool(identifier);
}

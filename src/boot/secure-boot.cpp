#include "boot/secure-boot.h"

#include "boot/device-path-util.h"
#include "boot/efivars.h"
#include "boot/file-util.h"
#include "boot/log.h"
#include "boot/util.h"
#include "efi/protocol/file.h"
#include "efi/protocol/shim-lock.h"

SecurityOverride security_override;

void hook_security_protocols(security_validator_t validator, const void *validator_context) {
    security_override = {};
    security_override.validator = validator;
    security_override.validator_context = validator_context;

    EFI_SECURITY_ARCH_PROTOCOL *security = NULL;
    if (locate_protocol(&security) == EFI_SUCCESS && security) {
        security_override.security = security;
        security_override.original_hook = security->FileAuthenticationState;
        security->FileAuthenticationState = security_hook;
    }

    EFI_SECURITY2_ARCH_PROTOCOL *security2 = NULL;
    if (locate_protocol(&security2) == EFI_SUCCESS && security2) {
        security_override.security2 = security2;
        security_override.original_hook2 = security2->FileAuthentication;
        security2->FileAuthentication = security2_hook;
    }
}

void unhook_security_protocols(void) {
    if (security_override.original_hook)
        security_override.security->FileAuthenticationState = security_override.original_hook;
    if (security_override.original_hook2)
        security_override.security2->FileAuthentication = security_override.original_hook2;
}

EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *self, UINT32 authentication_status,
                                const EFI_DEVICE_PATH_PROTOCOL *file) {
    stub_assert(security_override.validator);
    stub_assert(security_override.security);
    stub_assert(security_override.original_hook);

    if (security_override.validator(security_override.validator_context, file, NULL, 0)) return EFI_SUCCESS;

    return security_override.original_hook(security_override.security, authentication_status, file);
}

EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *self, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                                 void *file_buffer, UINTN file_size, BOOLEAN boot_policy) {
    stub_assert(security_override.validator);
    stub_assert(security_override.security2);
    stub_assert(security_override.original_hook2);

    if (security_override.validator(security_override.validator_context, device_path, file_buffer, file_size))
        return EFI_SUCCESS;

    return security_override.original_hook2(security_override.security2, device_path, file_buffer, file_size,
                                            boot_policy);
}

// Reads the file that `path` names from the file system on its device.
static bool read_file_of_device_path(const EFI_DEVICE_PATH_PROTOCOL *path, char **ret_data, size_t *ret_size) {
    if (!path) return false;

    EFI_DEVICE_PATH_PROTOCOL *rest = (EFI_DEVICE_PATH_PROTOCOL *)path;
    EFI_HANDLE device = NULL;
    if (BS->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &device) != EFI_SUCCESS) return false;

    EFI_FILE *root = NULL;
    if (open_volume(device, &root) != EFI_SUCCESS) return false;

    bool ok = false;
    CHAR16 *file_path = NULL;
    if (device_path_to_str(rest, &file_path) == EFI_SUCCESS && file_path)
        ok = file_read(root, file_path, ret_data, ret_size) == EFI_SUCCESS;

    free_pool(file_path);
    root->Close(root);
    return ok;
}

bool shim_lock_check_image(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *file_buffer,
                           size_t file_size) {
    char *file_contents = NULL;
    if (!file_buffer) {
        if (!read_file_of_device_path(device_path, &file_contents, &file_size)) return false;
        file_buffer = file_contents;
    }

    bool verified = false;
    SHIM_LOCK_PROTOCOL *shim_lock = NULL;
    // Verify takes a 32-bit size: a larger image is refused, never truncated
    // into a check of its first bytes only.
    if (file_size <= UINT32_MAX && locate_protocol(&shim_lock) == EFI_SUCCESS && shim_lock)
        verified = shim_lock->Verify((void *)file_buffer, (UINT32)file_size) == EFI_SUCCESS;

    free_pool(file_contents);
    return verified;
}

bool secure_boot_variable_set(void) {
    char *value = NULL;
    size_t size = 0;
    if (efivar_get_raw(&EFI_GLOBAL_VARIABLE_GUID, u"SecureBoot", &value, &size) != EFI_SUCCESS) return false;

    bool enabled = size > 0 && value[0] != 0;
    free_pool(value);
    return enabled;
}

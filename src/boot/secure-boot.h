// Secure Boot state and the security override: for the duration of one
// LoadImage the firmware's Security and Security2 authentication members are
// replaced by hooks that ask a validator of the stub first and fall back to
// the firmware's own member when it declines. The validator can only widen
// what the firmware accepts.
#pragma once

#include "efi/efi.h"
#include "efi/protocol/device-path.h"
#include "efi/protocol/security.h"

// The stub's decision on one image: true accepts it without the firmware's
// check. `file_buffer` is NULL for the Security protocol's call.
typedef bool (*security_validator_t)(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                                     const void *file_buffer, size_t file_size);

struct SecurityOverride {
    EFI_SECURITY_ARCH_PROTOCOL *security;
    EFI_SECURITY2_ARCH_PROTOCOL *security2;
    EFI_SECURITY_FILE_AUTHENTICATION_STATE original_hook;
    EFI_SECURITY2_FILE_AUTHENTICATION original_hook2;
    security_validator_t validator;
    const void *validator_context;
};

// The one override; installs do not nest.
extern SecurityOverride security_override;

void hook_security_protocols(security_validator_t validator, const void *validator_context);
// Puts the firmware's members back; harmless when nothing was hooked.
void unhook_security_protocols(void);

EFI_STATUS EFIAPI security_hook(const EFI_SECURITY_ARCH_PROTOCOL *self, UINT32 authentication_status,
                                const EFI_DEVICE_PATH_PROTOCOL *file);
EFI_STATUS EFIAPI security2_hook(const EFI_SECURITY2_ARCH_PROTOCOL *self, const EFI_DEVICE_PATH_PROTOCOL *device_path,
                                 void *file_buffer, UINTN file_size, BOOLEAN boot_policy);

// Validator for add-on images: asks a first-stage loader's lock protocol.
// Without a buffer the file that `device_path` names is read first. Any
// failure answers false, leaving the verdict to the firmware.
bool shim_lock_check_image(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *file_buffer,
                           size_t file_size);

// True when the SecureBoot variable can be read and its first byte is not 0.
bool secure_boot_variable_set(void);

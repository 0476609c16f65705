// EFI variable helpers of the stub.
#pragma once

#include "efi/efi.h"

// Attributes of every variable the stub writes: boot-service and runtime
// access, volatile.
#define EFI_VARIABLE_STUB_ATTRIBUTES (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

// Reads a variable into a new pool buffer (*ret_data, freed by the caller).
// With ret_data NULL only the size is returned; both outputs are optional and
// untouched on failure.
EFI_STATUS efivar_get_raw(const EFI_GUID *vendor, const CHAR16 *name, char **ret_data, size_t *ret_size);

// Writes `value` with its NUL (NULL: size 0) under the stub's attributes.
EFI_STATUS efivar_set_str16(const EFI_GUID *vendor, const CHAR16 *name, const CHAR16 *value);

// Writes the decimal text of `value` through efivar_set_str16.
EFI_STATUS efivar_set_uint64_str16(const EFI_GUID *vendor, const CHAR16 *name, uint64_t value);

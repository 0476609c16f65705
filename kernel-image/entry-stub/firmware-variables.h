// GetVariable and SetVariable of the firmware's runtime services, called
// natively or through the 32-bit call thunk.
#pragma once

#include <stdint.h>

#include "efi/efi.h"

// GetVariable(name, vendor, attributes, size, data). attributes may be NULL;
// *size is the buffer's size on entry and the variable's on return.
EFI_STATUS read_firmware_variable(const char16_t *name, const EFI_GUID *vendor, uint32_t *attributes, uint64_t *size,
                                  void *data);
// SetVariable(name, vendor, attributes, size, data); size 0 with attributes 0
// deletes the variable.
EFI_STATUS write_firmware_variable(const char16_t *name, const EFI_GUID *vendor, uint32_t attributes, uint64_t size,
                                   const void *data);

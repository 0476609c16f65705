/*
 * Forwards variable reads and writes to the firmware's runtime services table, whose address is
 * read from system_table again on each call; firmware_call_member gets both the 64-bit and the
 * 32-bit offset of the service, so one call site serves either width.
 */
#include "firmware-variables.h"

#include "firmware-layout.h"

static const void *runtime_services_table() {
    return (const void *)(uintptr_t)firmware_read_word(system_table, SYSTEM_TABLE_RUNTIME_SERVICES,
                                                       SYSTEM_TABLE32_RUNTIME_SERVICES);
}

EFI_STATUS read_firmware_variable(const char16_t *name, const EFI_GUID *vendor, uint32_t *attributes, uint64_t *size,
                                  void *data) {
    // 32-bit firmware reads and writes only the low half of the size.
    if (!firmware_is_native && *size > 0xffffffffull) return EFI_INVALID_PARAMETER;
    // The size goes by address: with its high half known to be zero, a 32-bit write of the low
    // half still leaves a correct 64-bit value.
    return firmware_call_member(runtime_services_table(), RT_GET_VARIABLE, RT32_GET_VARIABLE, fw_ptr(name),
                                fw_ptr(vendor), fw_ptr(attributes), fw_ptr(size), fw_ptr(data));
}

EFI_STATUS write_firmware_variable(const char16_t *name, const EFI_GUID *vendor, uint32_t attributes, uint64_t size,
                                   const void *data) {
    return firmware_call_member(runtime_services_table(), RT_SET_VARIABLE, RT32_SET_VARIABLE, fw_ptr(name),
                                fw_ptr(vendor), fw_word(attributes), fw_word(size), fw_ptr(data));
}

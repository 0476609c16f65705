/*
 * Derives the Secure Boot state from firmware variables and requests a memory wipe through
 * another. The state is decided in steps, each of which can end the query: the SecureBoot
 * variable, then setup mode, then shim's own switch, and only when none of them says otherwise is
 * it enabled.
 */
#include "secure-boot.h"

#include "efi-log.h"
#include "efi/guids.h"
#include "efi/protocol/shim-lock.h"
#include "firmware-variables.h"

constexpr uint8_t SECURE_BOOT_UNDETERMINED = 1, SECURE_BOOT_DISABLED = 2, SECURE_BOOT_ENABLED = 3;

uint8_t query_secure_boot_state(void) {
    uint8_t secure_boot = 0, setup_mode = 0, shim_validation_off = 0;
    uint64_t size = 1;
    EFI_STATUS status = read_firmware_variable(u"SecureBoot", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &secure_boot);
    if (status == EFI_NOT_FOUND) return SECURE_BOOT_DISABLED;
    if (status != EFI_SUCCESS) {
        stub_error("Could not determine UEFI Secure Boot status.\n");
        return SECURE_BOOT_UNDETERMINED;
    }
    // size is both input and output of the read, so it is set back to one byte each time. The
    // status is not needed here: when the variable is missing, setup_mode keeps its initial 0 and
    // does not count as setup mode.
    size = 1;
    read_firmware_variable(u"SetupMode", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &setup_mode);
    if (secure_boot == 0 || setup_mode == 1) return SECURE_BOOT_DISABLED;

    // Shim's own switch counts only in a volatile variable: one that survives
    // a reset could have been planted by anyone before this boot.
    uint32_t attributes = 0;
    size = 1;
    // The first-stage loader keeps its variables under its protocol GUID.
    status = read_firmware_variable(u"MokSBStateRT", &SHIM_LOCK_PROTOCOL_GUID, &attributes, &size,
                                    &shim_validation_off);
    if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && shim_validation_off == 1)
        return SECURE_BOOT_DISABLED;

    stub_info("UEFI Secure Boot is enabled.\n");
    return SECURE_BOOT_ENABLED;
}

void request_memory_wipe_on_reset(void) {
    uint64_t size = 0;
    // A zero size and no buffer only ask whether the variable exists. An existing one answers with
    // an error other than EFI_NOT_FOUND, and the write goes ahead.
    EFI_STATUS status = read_firmware_variable(u"MemoryOverwriteRequestControl", &MEMORY_OVERWRITE_REQUEST_CONTROL_GUID,
                                               nullptr, &size, nullptr);
    if (status == EFI_NOT_FOUND) return;
    const uint8_t clear_memory_on_reset = 1;
    write_firmware_variable(u"MemoryOverwriteRequestControl", &MEMORY_OVERWRITE_REQUEST_CONTROL_GUID,
                            EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                            1, &clear_memory_on_reset);
}

/*
 * Obtains the root pointer by asking sources in turn, with locate_rsdp driving the order. The
 * helpers report a miss as 0, so control falls through to the next source. An address from the
 * loader or the firmware tables is returned as given, while one found by scanning BIOS memory must
 * first match the signature and the checksums.
 */
#include "acpi.h"

#include "boot-params.h"
#include "console.h"
#include "efi/guids.h"
#include "firmware-tables.h"
#include "physical-memory.h"

constexpr uint64_t BDA_EBDA_SEGMENT = 0x40e;
constexpr uint16_t EBDA_SEGMENT_MINIMUM = 0x40;  // at or below: no EBDA
constexpr uint64_t EBDA_SCAN_LENGTH = 0x400;
constexpr uint64_t BIOS_AREA_START = 0xe0000;
constexpr uint64_t BIOS_AREA_END = 0x100000;
constexpr uint64_t RSDP_ALIGNMENT = 16;
constexpr uint32_t RSDP_CHECKSUM_LENGTH = 20;
constexpr uint32_t RSDP_EXTENDED_CHECKSUM_LENGTH = 36;
constexpr uint32_t RSDP_REVISION = 15;

static const char rsdp_signature[8] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' '};

// The sum wraps modulo 256. ACPI picks the checksum byte so that the covered bytes, itself
// included, add up to 0.
static uint8_t byte_sum(const uint8_t *bytes, uint32_t length) {
    uint8_t sum = 0;
    for (uint32_t i = 0; i < length; i++) sum = (uint8_t)(sum + bytes[i]);
    return sum;
}

static bool is_rsdp(const uint8_t *candidate) {
    for (int i = 0; i < 8; i++)
        if (candidate[i] != (uint8_t)rsdp_signature[i]) return false;
    if (byte_sum(candidate, RSDP_CHECKSUM_LENGTH) != 0) return false;
    // Only a revision 2 or later structure has the 36-byte extended part.
    if (candidate[RSDP_REVISION] > 1 && byte_sum(candidate, RSDP_EXTENDED_CHECKSUM_LENGTH) != 0) return false;
    return true;
}

// The signature can only start on a 16-byte boundary, so other offsets are not tried.
static uint64_t scan_for_rsdp(uint64_t start, uint64_t length) {
    for (uint64_t address = start; address < start + length; address += RSDP_ALIGNMENT)
        if (is_rsdp(physical_bytes(address))) return address;
    return 0;
}

static uint64_t rsdp_from_efi_tables(const boot_params *params) {
    if (!firmware_system_table_address(params))
        report_fatal_error("EFI support advertised, but unable to locate system table.");
    uint64_t table = 0;
    uint32_t count = 0;
    if (firmware_config_tables(params, &table, &count) != 0 || !table)
        report_fatal_error("EFI config table not found.");
    uint64_t rsdp = find_firmware_config_table(params, table, count, &EFI_ACPI_20_TABLE_GUID);
    // The 1.0 entry is consulted only when no 2.0 entry exists, because the newer structure can
    // also carry a 64-bit XSDT address.
    if (!rsdp) rsdp = find_firmware_config_table(params, table, count, &EFI_ACPI_10_TABLE_GUID);
    return rsdp;
}

static uint64_t rsdp_from_bios_memory(void) {
    uint16_t ebda_segment = physical_read_u16(BDA_EBDA_SEGMENT);
    if (ebda_segment > EBDA_SEGMENT_MINIMUM) {
        // A real-mode segment becomes an address when multiplied by 16: 0x9fc0 gives 0x9fc00, and
        // the scan covers 0x9fc00-0x9ffff.
        uint64_t found = scan_for_rsdp((uint64_t)ebda_segment << 4, EBDA_SCAN_LENGTH);
        if (found) return found;
    }
    return scan_for_rsdp(BIOS_AREA_START, BIOS_AREA_END - BIOS_AREA_START);
}

uint64_t locate_rsdp(void) {
    const boot_params *params = boot_params_ptr;
    if (params->acpi_rsdp_addr) return params->acpi_rsdp_addr;
    if (firmware_interface_type(params) != FIRMWARE_NONE) {
        // A miss here is not fatal: the BIOS scan still runs.
        uint64_t rsdp = rsdp_from_efi_tables(params);
        if (rsdp) return rsdp;
    }
    return rsdp_from_bios_memory();
}

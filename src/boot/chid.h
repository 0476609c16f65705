// Hardware-ID choice of a .dtbauto devicetree: the .hwids table maps the
// machine's computer hardware IDs (CHIDs, name-based GUIDs over SMBIOS
// fields) to devicetree "compatible" strings.
#pragma once

#include "efi/efi.h"

// One .hwids entry; entries follow each other from the start of the section.
struct HwidDevice {
    uint32_t descriptor;  // HWID_DEVICE_DESCRIPTOR_DEVICETREE; 0 ends the table
    EFI_GUID chid;
    uint32_t name_offset;        // not read
    uint32_t compatible_offset;  // from the start of .hwids; 0: none
} __attribute__((packed));
static_assert(sizeof(HwidDevice) == 28);

#define HWID_DEVICE_DESCRIPTOR_DEVICETREE 0x1000001Cu

// SMBIOS fields, in the order the CHID masks count them.
enum ChidSmbiosField {
    CHID_SMBIOS_MANUFACTURER,
    CHID_SMBIOS_FAMILY,
    CHID_SMBIOS_PRODUCT_NAME,
    CHID_SMBIOS_SKU_NUMBER,
    CHID_SMBIOS_BASEBOARD_MANUFACTURER,
    CHID_SMBIOS_BASEBOARD_PRODUCT,
    CHID_SMBIOS_FIELDS,
};

#define CHID_TYPES 15

// Picks the entry of the hardware-ID table that fits this machine: the
// CHIDs in the match order, for each the first entry in table order.
// EFI_NOT_FOUND when the table holds no entry or none matches, EFI_UNSUPPORTED
// when a descriptor is neither 0 nor a devicetree entry, EFI_INVALID_PARAMETER
// when the matching entry's compatible string does not end inside the table
// (no less specific entry is tried then). A chosen entry's compatible offset
// is 0 or names a NUL-terminated string inside the table.
EFI_STATUS chid_match(const void *hwids, size_t hwids_length, const HwidDevice **ret_device);

// chid_match for given CHIDs (index = CHID type), without SMBIOS.
EFI_STATUS chid_select(const void *hwids, size_t hwids_length, const EFI_GUID chids[CHID_TYPES],
                       const HwidDevice **ret_device);

// The CHIDs of the trimmed fields; types that hash no field are zero.
void chid_compute(const CHAR16 *const fields[CHID_SMBIOS_FIELDS], EFI_GUID ret_chids[CHID_TYPES]);

// A field as the CHIDs hash it: leading blanks, then leading '0's, and
// trailing blanks removed, as a new UTF-16 pool string (empty for NULL or
// for a field that trims to nothing).
CHAR16 *chid_smbios_string_to16(const char *s);

// The SMBIOS fields are read once per run; this starts a new run.
void chid_forget_smbios(void);

// Whether the .dtbauto blob at `dtb` fits this machine. `hwids` and `device`
// are NULL without a hardware-ID choice; `section_nr` is the header's position
// in the table being searched (for messages).
bool pe_use_this_dtb(const void *dtb, size_t dtb_size, const void *hwids, const HwidDevice *device, size_t section_nr);

// Hardware-ID choice of a .dtbauto devicetree: the .hwids table maps the
// machine's hardware IDs to devicetree "compatible" strings.
#pragma once

#include "efi/efi.h"

// One .hwids entry; entries follow each other from the start of the section.
struct HwidDevice {
    uint32_t descriptor;  // HWID_DEVICE_DESCRIPTOR_DEVICETREE; 0 ends the table
    EFI_GUID chid;
    uint32_t name_offset;
    uint32_t compatible_offset;  // from the start of .hwids; 0: none
} __attribute__((packed));
static_assert(sizeof(HwidDevice) == 28);

#define HWID_DEVICE_DESCRIPTOR_DEVICETREE 0x1000001Cu

// Picks the entry of the hardware-ID table that fits this machine.
// EFI_NOT_FOUND when none does, EFI_UNSUPPORTED for an invalid table.
EFI_STATUS chid_match(const void *hwids, size_t hwids_length, const HwidDevice **ret_device);

// Whether the .dtbauto blob at `dtb` fits this machine. `hwids` and `device`
// are NULL without a hardware-ID choice; `section_nr` is the header's position
// in the table being searched (for messages).
bool pe_use_this_dtb(const void *dtb, size_t dtb_size, const void *hwids, const HwidDevice *device, size_t section_nr);

// Installation of a devicetree for the kernel as a configuration table.
#pragma once

#include "boot/addons.h"
#include "boot/pe.h"
#include "efi/efi.h"
#include "efi/protocol/loaded-image.h"

// The stub's current copy and the table to put back when control returns.
struct DtInstallState {
    EFI_PHYSICAL_ADDRESS addr;
    UINTN n_pages;  // 0: the stub holds no copy
    void *previous_table;
};

void install_embedded_devicetree(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                                 DtInstallState *state);
// Each add-on's tagged-event flag is folded into *parameters_state.
void install_addon_devicetrees(const AddonBlob *addons, size_t n_addons, DtInstallState *state,
                               MeasurementState *parameters_state);

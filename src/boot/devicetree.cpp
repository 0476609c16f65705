#include "boot/devicetree.h"

#include "boot/log.h"

void install_embedded_devicetree(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                                 DtInstallState *state) {
    stub_assert(loaded_image);
    // PLACEHOLDER (does nothing yet): devicetree installation is not built.
}

void install_addon_devicetrees(const AddonBlob *addons, size_t n_addons, DtInstallState *state,
                               MeasurementState *parameters_state) {
    stub_assert(addons || n_addons == 0);
    // PLACEHOLDER (does nothing yet): devicetree installation is not built.
}

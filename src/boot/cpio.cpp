#include "boot/cpio.h"

#include "boot/log.h"

void generate_sidecar_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec *initrds, MeasurementStates *states) {
    stub_assert(loaded_image);
    // Does nothing yet: the cpio archives are not built.
}

void generate_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                               iovec *initrds) {
    stub_assert(loaded_image);
    // Does nothing yet: the cpio archives are not built.
}

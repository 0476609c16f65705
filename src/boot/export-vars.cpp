#include "boot/export-vars.h"

void export_common_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
    // Does nothing yet: the boot-loader-interface variables are not built.
}

void export_stub_variables(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile) {
    // Does nothing yet: the boot-loader-interface variables are not built.
}

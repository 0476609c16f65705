#include "boot/addons.h"

#include "boot/log.h"
#include "boot/util.h"

void named_addon_free_many(AddonBlob *addons, size_t n_addons) {
    stub_assert(addons || n_addons == 0);
    for (size_t i = 0; i < n_addons; i++) {
        free_pool(addons[i].name);
        free_pool(addons[i].data);
        addons[i] = {};
    }
    free_pool(addons);
}

void load_all_addons(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     CHAR16 **cmdline_addons, AddonBlob **dt_addons, size_t *n_dt_addons, AddonBlob **initrd_addons,
                     size_t *n_initrd_addons, AddonBlob **ucode_addons, size_t *n_ucode_addons) {
    stub_assert(loaded_image);
    // Does nothing yet: add-on loading is not built.
}

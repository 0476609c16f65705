#include "boot/addons.h"

#include "boot/log.h"
#include "boot/util.h"

void named_addon_free_many(AddonBlob *a, size_t n) {
    stub_assert(a || n == 0);
    for (size_t i = 0; i < n; i++) {
        free_pool(a[i].name);
        free_pool(a[i].data);
        a[i] = {};
    }
    free_pool(a);
}

void load_all_addons(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     CHAR16 **cmdline_addons, AddonBlob **dt_addons, size_t *n_dt_addons, AddonBlob **initrd_addons,
                     size_t *n_initrd_addons, AddonBlob **ucode_addons, size_t *n_ucode_addons) {
    stub_assert(loaded_image);
    // Does nothing yet: add-on loading is not built.
}

// Add-on images: PE files with .cmdline, .dtb, .dtbauto, .initrd or .ucode
// sections that extend a unified image without rebuilding it.
#pragma once

#include "boot/initrd.h"
#include "efi/efi.h"
#include "efi/protocol/loaded-image.h"

// One collected add-on section; both pointers are owned by the record.
struct AddonBlob {
    CHAR16 *name;  // the add-on's file name
    void *data;    // copy of the section's bytes
    size_t size;
};

// Frees both pointers of every record, then the array.
void named_addon_free_many(AddonBlob *addons, size_t n_addons);

// Global add-ons ("\loader\addons") and those of the image's side directory.
void load_all_addons(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     CHAR16 **cmdline_addons, AddonBlob **dt_addons, size_t *n_dt_addons, AddonBlob **initrd_addons,
                     size_t *n_initrd_addons, AddonBlob **ucode_addons, size_t *n_ucode_addons);

// Measure each add-on (PCR 12, tagged) and append it to the piece list:
// microcode add-ons from the last to the first, initrd add-ons from the first
// to the last. A failed measurement ends the list there.
void measure_and_append_ucode_addons(const AddonBlob *ucode_addons, size_t n_ucode_addons, InitrdPieces *pieces,
                                     int *parameters_state);
void measure_and_append_initrd_addons(const AddonBlob *initrd_addons, size_t n_initrd_addons, InitrdPieces *pieces,
                                      int *parameters_state);

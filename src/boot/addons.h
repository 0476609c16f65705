// Add-on images: PE files with .cmdline, .dtb, .dtbauto, .initrd or .ucode
// sections that extend a unified image without rebuilding it. Each one goes
// through the firmware's LoadImage, so that Secure Boot verifies it; what it
// carries is copied out and the image is unloaded again, never started.
#pragma once

#include "boot/initrd.h"
#include "boot/measurement-state.h"
#include "efi/efi.h"
#include "efi/protocol/file.h"
#include "efi/protocol/loaded-image.h"

// One collected add-on section; both pointers are owned by the record.
struct AddonBlob {
    CHAR16 *name;  // the add-on's file name
    void *data;    // copy of the section's bytes
    size_t size;
};

#define ADDON_NAME_SUFFIX u".addon.efi"
// Longest add-on file name taken from a directory, in code units.
#define ADDON_NAME_MAX 255u
#define ADDONS_GLOBAL_DIR u"\\loader\\addons"

// Frees both pointers of every record, then the array.
void named_addon_free_many(AddonBlob *addons, size_t n_addons);

// Whether a directory entry names an add-on: a plain file, not hidden, a
// 7-bit name of at most ADDON_NAME_MAX units ending with ADDON_NAME_SUFFIX
// in any case. Reads at most ADDON_NAME_MAX + 1 units of the name.
bool addon_entry_wanted(const EFI_FILE_INFO *entry);

// Whether an add-on's .uname (`size` bytes, no NUL needed) fits the image's
// kernel release: each of its bytes equals the release's, a NUL in both
// ending the comparison early. The release may go on after them.
bool addon_uname_matches(const char *uname, const char *addon_uname, size_t size);

// The sorted names of the add-ons in `path` below `root` (*ret_names NULL when
// there are none or the directory does not exist).
EFI_STATUS load_addons_from_dir(EFI_FILE *root, const CHAR16 *path, CHAR16 ***ret_names, size_t *ret_n_names);

// Loads the add-ons of `path` on the stub's volume and appends what they carry
// to the outputs; a NULL output leaves that kind uncollected. On failure the
// outputs keep what was added before it.
EFI_STATUS load_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *path,
                       const char *uname, CHAR16 **cmdline_addons, AddonBlob **dt_addons, size_t *n_dt_addons,
                       AddonBlob **initrd_addons, size_t *n_initrd_addons, AddonBlob **ucode_addons,
                       size_t *n_ucode_addons);

// Global add-ons (ADDONS_GLOBAL_DIR), then those of the image's side directory,
// into the same outputs.
void load_all_addons(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const char *uname,
                     CHAR16 **cmdline_addons, AddonBlob **dt_addons, size_t *n_dt_addons, AddonBlob **initrd_addons,
                     size_t *n_initrd_addons, AddonBlob **ucode_addons, size_t *n_ucode_addons);

// Measure each add-on (PCR 12, tagged) and append it to the piece list:
// microcode add-ons from the last to the first, initrd add-ons from the first
// to the last. A failed measurement ends the list there.
void measure_and_append_ucode_addons(const AddonBlob *ucode_addons, size_t n_ucode_addons, InitrdPieces *pieces,
                                     MeasurementState *parameters_state);
void measure_and_append_initrd_addons(const AddonBlob *initrd_addons, size_t n_initrd_addons, InitrdPieces *pieces,
                                      MeasurementState *parameters_state);

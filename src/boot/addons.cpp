// Add-on loading: the directory scan, LoadImage under the firmware's (and a
// first-stage loader's) verification, the section checks and the copies that
// outlive UnloadImage.
#include "boot/addons.h"

#include "boot/cmdline.h"
#include "boot/device-path-util.h"
#include "boot/efi-string.h"
#include "boot/file-util.h"
#include "boot/log.h"
#include "boot/pe.h"
#include "boot/secure-boot.h"
#include "boot/string-pool.h"
#include "boot/util.h"
#include "efi/protocol/shim-lock.h"

void named_addon_free_many(AddonBlob *a, size_t n) {
    stub_assert(a || n == 0);
    for (size_t i = 0; i < n; i++) {
        free_pool(a[i].name);
        free_pool(a[i].data);
        a[i] = {};
    }
    free_pool(a);
}

bool addon_entry_wanted(const EFI_FILE_INFO *entry) {
    stub_assert(entry);
    const CHAR16 *name = entry->FileName;

    if (name[0] == u'.') return false;
    if (entry->Attribute & EFI_FILE_DIRECTORY) return false;
    // Length and range first, so that the suffix test below only ever sees a
    // short, terminated name.
    for (size_t n = 0; name[n]; n++) {
        if (n >= ADDON_NAME_MAX) return false;
        if (name[n] > 0x7F) return false;
    }
    return endswith_no_case_internal(name, ADDON_NAME_SUFFIX) != NULL;
}

bool addon_uname_matches(const char *uname, const char *addon_uname, size_t size) {
    return str8_compare_n(uname, addon_uname, size) == 0;
}

static int compare_addon_names(const void *a, const void *b) {
    return str16_sort_compare_addons((const CHAR16 *)a, (const CHAR16 *)b);
}

EFI_STATUS load_addons_from_dir(EFI_FILE *root, const CHAR16 *path, CHAR16 ***ret_names, size_t *ret_n_names) {
    stub_assert(root);
    stub_assert(path);
    stub_assert(ret_names);
    stub_assert(ret_n_names);

    *ret_names = NULL;
    *ret_n_names = 0;

    EFI_FILE *dir = NULL;
    EFI_STATUS err = open_directory(root, path, &dir);
    if (err == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (err != EFI_SUCCESS) return log_error_status(err, "Failed to open addons directory '%ls': %m", path);

    CHAR16 **names = NULL;
    size_t n_names = 0, n_allocated = 0;
    EFI_FILE_INFO *dirent = NULL;
    UINTN dirent_size = 0;
    for (;;) {
        err = readdir(dir, &dirent, &dirent_size);
        if (err != EFI_SUCCESS) {
            log_error_status(err, "Failed to read addons directory of loaded image: %m");
            break;
        }
        if (!dirent) break;
        if (!addon_entry_wanted(dirent)) continue;
        if (!string_array_append(&names, &n_names, &n_allocated, dirent->FileName)) {
            err = log_error_status(EFI_OUT_OF_RESOURCES, "Out of memory.");
            break;
        }
    }
    free_pool(dirent);
    dir->Close(dir);

    if (err != EFI_SUCCESS) {
        free_string_array(names);
        return err;
    }

    // Names sort by code unit, so "10-x" loads before "9-y" and upper case
    // before lower case, whatever order the file system lists them in.
    if (n_names > 0) sort_pointer_array((void **)names, n_names, compare_addon_names);
    *ret_names = names;
    *ret_n_names = n_names;
    return EFI_SUCCESS;
}

// Where load_addons puts what it collects; a NULL member is not collected.
struct AddonOutputs {
    CHAR16 **cmdline;
    AddonBlob **dt;
    size_t *n_dt;
    AddonBlob **initrd;
    size_t *n_initrd;
    AddonBlob **ucode;
    size_t *n_ucode;
};

// Grows the array by exactly one record holding copies of the name and bytes.
static void addon_blob_append(AddonBlob **array, size_t *n, const CHAR16 *name, const void *data, size_t size) {
    size_t bytes;
    stub_assert(!__builtin_mul_overflow(*n + 1, sizeof(AddonBlob), &bytes));
    AddonBlob *grown = (AddonBlob *)xmalloc(bytes);
    for (size_t i = 0; i < *n; i++) grown[i] = (*array)[i];

    void *copy = xmalloc(size);
    __builtin_memcpy(copy, data, size);
    grown[*n] = AddonBlob{str16_dup_n(name, SIZE_MAX), copy, size};

    free_pool(*array);
    *array = grown;
    (*n)++;
}

// Joins one add-on's command-line fragment to the add-on command line.
static void addon_cmdline_append(CHAR16 **cmdline, const char *section, size_t size) {
    CHAR16 *fragment = utf8_to_utf16_dup_n(section, size);
    cmdline_clean_whitespace(fragment);
    const CHAR16 *text = fragment ? fragment : u"";

    CHAR16 *joined = *cmdline ? xprintf16("%ls%ls%ls", *cmdline, (*cmdline)[0] ? u" " : u"", text)
                              : str16_dup_n(text, SIZE_MAX);
    free_pool(*cmdline);
    free_pool(fragment);
    *cmdline = joined;
}

static void collect_addon_sections(const EFI_LOADED_IMAGE_PROTOCOL *addon, const CHAR16 *name,
                                   const SectionSpan sections[], const AddonOutputs *out) {
    stub_assert(addon);
    const UINT8 *base = (const UINT8 *)addon->ImageBase;

    const SectionSpan *cmdline = &sections[UNIFIED_SECTION_CMDLINE];
    if (cmdline->memory_size > 0 && out->cmdline)
        addon_cmdline_append(out->cmdline, (const char *)base + cmdline->memory_offset, cmdline->memory_size);

    // At most one devicetree: the one chosen for this machine, else the plain one.
    const SectionSpan *dtb = sections[UNIFIED_SECTION_DTBAUTO].memory_size > 0 ? &sections[UNIFIED_SECTION_DTBAUTO]
                                                                               : &sections[UNIFIED_SECTION_DTB];
    if (dtb->memory_size > 0 && out->dt && out->n_dt)
        addon_blob_append(out->dt, out->n_dt, name, base + dtb->memory_offset, dtb->memory_size);

    const SectionSpan *initrd = &sections[UNIFIED_SECTION_INITRD];
    if (initrd->memory_size > 0 && out->initrd && out->n_initrd)
        addon_blob_append(out->initrd, out->n_initrd, name, base + initrd->memory_offset, initrd->memory_size);

    const SectionSpan *ucode = &sections[UNIFIED_SECTION_UCODE];
    if (ucode->memory_size > 0 && out->ucode && out->n_ucode)
        addon_blob_append(out->ucode, out->n_ucode, name, base + ucode->memory_offset, ucode->memory_size);
}

static bool has_payload_section(const SectionSpan sections[]) {
    static const UnifiedSection payload[] = {UNIFIED_SECTION_CMDLINE, UNIFIED_SECTION_DTB, UNIFIED_SECTION_DTBAUTO,
                                             UNIFIED_SECTION_INITRD, UNIFIED_SECTION_UCODE};
    for (UnifiedSection s : payload)
        if (sections[s].memory_size > 0) return true;
    return false;
}

// LoadImage of the file the path names, the firmware reading and verifying
// it. A first-stage loader's lock protocol may vouch for add-ons signed with
// keys the firmware does not know, but only while Secure Boot is on. A handle
// may come back with an error too; the caller unloads it.
static EFI_STATUS load_addon_image(EFI_HANDLE stub_image, EFI_DEVICE_PATH_PROTOCOL *addon_path, EFI_HANDLE *ret_addon) {
    SHIM_LOCK_PROTOCOL *shim_lock = NULL;
    if (locate_protocol(&shim_lock) != EFI_SUCCESS || !shim_lock)
        return BS->LoadImage(false, stub_image, addon_path, NULL, 0, ret_addon);

    if (secure_boot_variable_set()) hook_security_protocols(shim_lock_check_image, NULL);
    EFI_STATUS err = BS->LoadImage(false, stub_image, addon_path, NULL, 0, ret_addon);
    unhook_security_protocols();
    return err;
}

EFI_STATUS load_addons(EFI_HANDLE stub_image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *path,
                       const char *uname, CHAR16 **cmdline_addons, AddonBlob **dt_addons, size_t *n_dt_addons,
                       AddonBlob **initrd_addons, size_t *n_initrd_addons, AddonBlob **ucode_addons,
                       size_t *n_ucode_addons) {
    stub_assert(stub_image);
    stub_assert(loaded_image);
    stub_assert(path);

    if (!loaded_image->DeviceHandle) return EFI_SUCCESS;

    EFI_FILE *root = NULL;
    EFI_STATUS err = open_volume(loaded_image->DeviceHandle, &root);
    if (err == EFI_UNSUPPORTED) return EFI_SUCCESS;  // the device has no file system
    if (err != EFI_SUCCESS) return log_error_status(err, "Unable to open root directory: %m");

    const AddonOutputs out = {cmdline_addons,  dt_addons,    n_dt_addons,   initrd_addons,
                              n_initrd_addons, ucode_addons, n_ucode_addons};
    CHAR16 **names = NULL;
    size_t n_names = 0;
    err = load_addons_from_dir(root, path, &names, &n_names);

    // Each add-on in this function, so that its messages name the step. A
    // skipped add-on leaves err at EFI_SUCCESS; an error ends the directory.
    for (size_t i = 0; err == EFI_SUCCESS && i < n_names; i++) {
        const CHAR16 *name = names[i];
        SectionSpan sections[UNIFIED_SECTION_COUNT] = {};
        EFI_HANDLE addon = NULL;
        EFI_LOADED_IMAGE_PROTOCOL *addon_image = NULL;
        EFI_DEVICE_PATH_PROTOCOL *addon_path = NULL;
        CHAR16 *addon_file = xprintf16("%ls\\%ls", path, name);

        err = make_file_device_path(loaded_image->DeviceHandle, addon_file, &addon_path);
        if (err != EFI_SUCCESS) {
            log_error_status(err, "Error making device path for %ls: %m", addon_file);
            goto next;
        }

        err = load_addon_image(stub_image, addon_path, &addon);
        if (err != EFI_SUCCESS) {
            log_error_status(err, "Failed to read '%ls' from '%ls', ignoring: %m", name, addon_file);
            err = EFI_SUCCESS;
            goto next;
        }

        err = handle_protocol(addon, &addon_image);
        if (err != EFI_SUCCESS || !addon_image) {
            if (err == EFI_SUCCESS) err = EFI_NOT_FOUND;
            log_error_status(err, "Failed to find protocol in %ls: %m", name);
            goto next;
        }

        err = pe_memory_locate_sections(addon_image->ImageBase, unified_sections, sections);
        if (err != EFI_SUCCESS || !has_payload_section(sections)) {
            log_error_status(
                err != EFI_SUCCESS ? err : EFI_NOT_FOUND,
                "Unable to locate embedded .cmdline/.dtb/.dtbauto/.initrd/.ucode sections in %ls, ignoring: %m", name);
            err = EFI_SUCCESS;
            goto next;
        }

        if (sections[UNIFIED_SECTION_ORVIX].memory_size > 0) {
            log_error("%ls is a UKI, not an addon, ignoring.", name);
            goto next;
        }

        if (uname && sections[UNIFIED_SECTION_UNAME].memory_size > 0 &&
            !addon_uname_matches(uname,
                                 (const char *)addon_image->ImageBase + sections[UNIFIED_SECTION_UNAME].memory_offset,
                                 sections[UNIFIED_SECTION_UNAME].memory_size)) {
            log_error(".uname mismatch between %ls and UKI, ignoring", name);
            goto next;
        }

        collect_addon_sections(addon_image, name, sections, &out);

    next:
        free_pool(addon_file);
        if (addon) BS->UnloadImage(addon);
        free_pool(addon_path);
    }

    // Every exit, also the ones that end the directory early, closes the
    // volume and drops the name list.
    free_string_array(names);
    root->Close(root);
    return err;
}

// cpio archives in the newc format: the writer, the directory packer and the
// in-memory packer, and the two steps of the main flow that fill the initrd
// slots with them.
#include "boot/cpio.h"

#include "boot/file-util.h"
#include "boot/initrd.h"
#include "boot/log.h"
#include "boot/measure.h"
#include "boot/string-pool.h"
#include "boot/util.h"
#include "boot/wipe.h"

#define CPIO_HEADER_SIZE 110u
#define CPIO_MODE_FILE 0x8000u       // S_IFREG
#define CPIO_MODE_DIRECTORY 0x4000u  // S_IFDIR
#define CPIO_NAME_MAX 255u           // code units of a file name taken from disk

// One constant: the writer's hexadecimal digits are lower case everywhere
// else, but the namesize field here has always carried an upper-case "B".
static const char cpio_trailer[CPIO_TRAILER_SIZE] = "070701"    // magic
                                                    "00000000"  // ino
                                                    "00000000"  // mode
                                                    "00000000"  // uid
                                                    "00000000"  // gid
                                                    "00000001"  // nlink
                                                    "00000000"  // mtime
                                                    "00000000"  // filesize
                                                    "00000000"  // devmajor
                                                    "00000000"  // devminor
                                                    "00000000"  // rdevmajor
                                                    "00000000"  // rdevminor
                                                    "0000000B"  // namesize
                                                    "00000000"  // check
                                                    "TRAILER!!!\0\0\0";
static_assert(sizeof(cpio_trailer) == CPIO_TRAILER_SIZE);

// Fills the eight digits from the last to the first and writes no NUL, so 0x1a2 becomes
// "000001a2". The returned pointer is where the next field starts.
char *write_cpio_word(char *p, uint32_t value) {
    stub_assert(p);

    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 8; i++) p[7 - i] = hex[(value >> (4 * i)) & 0xF];
    return p + 8;
}

// Padding is counted from `start`, not from the memory address: 125 bytes written get three zeros,
// 128 get none. The caller must have reserved the room.
char *pad4(char *p, const char *start) {
    stub_assert(p);
    stub_assert(start);
    stub_assert(p >= start);

    while ((size_t)(p - start) % 4 != 0) *p++ = 0;
    return p;
}

// Rounds up to a multiple of 4, so 5 gives 8 and 8 stays 8. It fails when adding 3 would overflow,
// since a wrapped size would lead to a buffer that is too small.
static bool align4_checked(size_t x, size_t *ret) {
    if (__builtin_add_overflow(x, (size_t)3, ret)) return false;
    *ret &= ~(size_t)3;
    return true;
}

// The file name narrowed unit by unit; names from disk were filtered to 7-bit.
static char *mangle_filename(char *p, const CHAR16 *f) {
    for (; *f; f++) {
        // Names read from a directory cannot trip this, because cpio_entry_wanted has already
        // dropped those with units above 0x7F. Other callers must pass plain 7-bit names.
        stub_assert(*f <= 0x7fu);
        *p++ = (char)*f;
    }
    return p;
}

// Reallocates the archive to exactly new_size bytes, keeping its contents,
// and returns its old end. The outgrown buffer may hold credentials, so it is
// wiped before it goes back to the pool.
static char *cpio_grow(void **cpio_buffer, size_t old_size, size_t new_size) {
    char *grown = (char *)xmalloc(new_size);
    // The first member starts from a NULL archive of size 0, so there is nothing to copy. Pointers
    // into the old buffer are dead after this call, which is why the packers continue from the
    // returned one.
    if (old_size > 0) __builtin_memcpy(grown, *cpio_buffer, old_size);
    wipe_and_free_pool(*cpio_buffer, old_size);
    *cpio_buffer = grown;
    return grown + old_size;
}

// Writes the 6-byte magic and 13 words of 8 digits, 110 bytes in all, which must stay equal to
// CPIO_HEADER_SIZE. `namesize` has to include the name's terminating NUL.
static char *write_cpio_header(char *p, uint32_t ino, uint32_t mode, uint32_t filesize, uint32_t namesize) {
    __builtin_memcpy(p, "070701", 6);
    p += 6;
    p = write_cpio_word(p, ino);
    p = write_cpio_word(p, mode);
    p = write_cpio_word(p, 0);  // uid
    p = write_cpio_word(p, 0);  // gid
    p = write_cpio_word(p, 1);  // nlink
    p = write_cpio_word(p, 0);  // mtime
    p = write_cpio_word(p, filesize);
    p = write_cpio_word(p, 0);  // devmajor
    p = write_cpio_word(p, 0);  // devminor
    p = write_cpio_word(p, 0);  // rdevmajor
    p = write_cpio_word(p, 0);  // rdevminor
    p = write_cpio_word(p, namesize);
    p = write_cpio_word(p, 0);  // check
    return p;
}

// Appends one regular file. Every limit is checked before the archive or the inode counter is
// touched, so a failure leaves both as they were and the caller still owns the old buffer.
EFI_STATUS pack_cpio_one(const CHAR16 *fname, const void *contents, size_t contents_size, const char *target_dir_prefix,
                         uint32_t access_mode, uint32_t *inode_counter, void **cpio_buffer, size_t *cpio_buffer_size) {
    stub_assert(fname);
    stub_assert(contents || contents_size == 0);
    stub_assert(target_dir_prefix);
    stub_assert(inode_counter);
    stub_assert(cpio_buffer);
    stub_assert(cpio_buffer_size);

    // The filesize field has 32 bits.
    if (contents_size > UINT32_MAX) return EFI_LOAD_ERROR;
    // Refusing the last value keeps the increment below from wrapping around to inode numbers
    // already used.
    if (*inode_counter == UINT32_MAX) return EFI_OUT_OF_RESOURCES;

    size_t prefix_len = str8_len(target_dir_prefix), fname_len = str16_len(fname), namesize;
    // The 2 stands for the "/" between prefix and name and for the final NUL: ".extra" and
    // "profile" give 6 + 7 + 2 = 15.
    if (__builtin_add_overflow(prefix_len, fname_len, &namesize) ||
        __builtin_add_overflow(namesize, (size_t)2, &namesize) || namesize > UINT32_MAX)
        return EFI_OUT_OF_RESOURCES;

    size_t head, body, l, new_size;
    // Header and name are padded together, the contents on their own. With a namesize of 15 and 10
    // bytes of contents, that is 125 rounded to 128, plus 12, so the archive grows by 140.
    if (!align4_checked(CPIO_HEADER_SIZE + namesize, &head) || !align4_checked(contents_size, &body) ||
        __builtin_add_overflow(head, body, &l) || __builtin_add_overflow(*cpio_buffer_size, l, &new_size))
        return EFI_OUT_OF_RESOURCES;

    char *a = cpio_grow(cpio_buffer, *cpio_buffer_size, new_size);
    // The type bits are added here, so callers pass permissions alone: 0444 is 0x124 and goes out
    // as "00008124".
    a = write_cpio_header(a, (*inode_counter)++, access_mode | CPIO_MODE_FILE, (uint32_t)contents_size,
                          (uint32_t)namesize);
    __builtin_memcpy(a, target_dir_prefix, prefix_len);
    a += prefix_len;
    *a++ = '/';
    a = mangle_filename(a, fname);
    *a++ = 0;
    // Padding from the start of the archive agrees with the size computed above only because each
    // earlier member ended on a multiple of 4.
    a = pad4(a, (const char *)*cpio_buffer);

    if (contents_size > 0) {
        __builtin_memcpy(a, contents, contents_size);
        a += contents_size;
    }
    a = pad4(a, (const char *)*cpio_buffer);

    // Checks that the bytes written match the size computed beforehand; a change to the layout has
    // to be made in both places.
    stub_assert(a == (char *)*cpio_buffer + *cpio_buffer_size + l);
    *cpio_buffer_size = new_size;
    return EFI_SUCCESS;
}

// Appends a directory member, which has a name but no contents. For ".extra" the namesize is 7,
// and 110 + 7 is padded to 120. As with files, a failure changes neither the archive nor the
// counter.
EFI_STATUS pack_cpio_dir(const char *path, uint32_t access_mode, uint32_t *inode_counter, void **cpio_buffer,
                         size_t *cpio_buffer_size) {
    stub_assert(path);
    stub_assert(inode_counter);
    stub_assert(cpio_buffer);
    stub_assert(cpio_buffer_size);

    if (*inode_counter == UINT32_MAX) return EFI_OUT_OF_RESOURCES;

    size_t path_len = str8_len(path), namesize, l, new_size;
    if (__builtin_add_overflow(path_len, (size_t)1, &namesize) || namesize > UINT32_MAX ||
        !align4_checked(CPIO_HEADER_SIZE + namesize, &l) || __builtin_add_overflow(*cpio_buffer_size, l, &new_size))
        return EFI_OUT_OF_RESOURCES;

    char *a = cpio_grow(cpio_buffer, *cpio_buffer_size, new_size);
    a = write_cpio_header(a, (*inode_counter)++, access_mode | CPIO_MODE_DIRECTORY, 0, (uint32_t)namesize);
    __builtin_memcpy(a, path, namesize);  // with its NUL
    a += namesize;
    a = pad4(a, (const char *)*cpio_buffer);

    stub_assert(a == (char *)*cpio_buffer + *cpio_buffer_size + l);
    *cpio_buffer_size = new_size;
    return EFI_SUCCESS;
}

// Packs a member for each directory along the path, parents first, because the kernel's initramfs
// unpacker does not create missing parents. It therefore has to run before files are packed below
// that path. On failure, directories already packed stay in the buffer for the caller to free.
EFI_STATUS pack_cpio_prefix(const char *path, uint32_t dir_mode, uint32_t *inode_counter, void **cpio_buffer,
                            size_t *cpio_buffer_size) {
    stub_assert(path);
    stub_assert(inode_counter);
    stub_assert(cpio_buffer);
    stub_assert(cpio_buffer_size);

    // Leading directories stay traversable for everyone; only the last one
    // gets the caller's (possibly restrictive) mode.
    for (const char *p = path; *p; p++) {
        // A component ends at a "/" that is neither the first character nor preceded by another
        // one. ".extra/credentials" yields ".extra" here, and the full path is packed after the
        // loop.
        if (*p != '/' || p == path || p[-1] == '/') continue;

        char *component = str8_dup_n(path, (size_t)(p - path));
        EFI_STATUS err = pack_cpio_dir(component, 0555, inode_counter, cpio_buffer, cpio_buffer_size);
        BS->FreePool(component);
        if (err != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
    }

    if (pack_cpio_dir(path, dir_mode, inode_counter, cpio_buffer, cpio_buffer_size) != EFI_SUCCESS)
        return EFI_OUT_OF_RESOURCES;
    return EFI_SUCCESS;
}

// Appends the end marker. It must come after the last member, since readers stop there, and it
// takes no number from the inode counter.
void pack_cpio_trailer(void **cpio_buffer, size_t *cpio_buffer_size) {
    stub_assert(cpio_buffer);
    stub_assert(cpio_buffer_size);

    size_t new_size;
    stub_assert(!__builtin_add_overflow(*cpio_buffer_size, (size_t)CPIO_TRAILER_SIZE, &new_size));
    char *a = cpio_grow(cpio_buffer, *cpio_buffer_size, new_size);
    // The literal is laid out with its padding: 110 header bytes, 10 name characters and 4 zeros
    // make 124, a multiple of 4, so no pad4 call is needed.
    __builtin_memcpy(a, cpio_trailer, CPIO_TRAILER_SIZE);
    *cpio_buffer_size = new_size;
}

// Which directory entries become archive members. Everything that could not
// be written as a plain 7-bit name directly below the archive directory is
// left out; a separator in the name would add path components of its own.
static bool cpio_entry_wanted(const EFI_FILE_INFO *entry, const CHAR16 *match_suffix, const CHAR16 *exclude_suffix) {
    const CHAR16 *name = entry->FileName;

    if (name[0] == u'.') return false;
    if (entry->Attribute & EFI_FILE_DIRECTORY) return false;
    if (match_suffix && !endswith_no_case_internal(name, match_suffix)) return false;
    // The exclusion is needed where one suffix contains the other: "x.confext.raw" also ends in
    // ".raw".
    if (exclude_suffix && endswith_no_case_internal(name, exclude_suffix)) return false;

    for (size_t n = 0; name[n]; n++) {
        // A name of 255 units passes; the check fires when a 256th unit is found.
        if (n >= CPIO_NAME_MAX) return false;
        if (name[n] > 0x7F) return false;
        if (name[n] == u'/' || name[n] == u'\\') return false;
    }
    return true;
}

// The sort hands over the array elements themselves, which are string pointers, not pointers to
// the elements as qsort would.
static int compare_names(const void *a, const void *b) {
    return str16_sort_compare((const CHAR16 *)a, (const CHAR16 *)b);
}

// Packs the matching files of one directory into a measured archive. A missing file system,
// directory or match counts as success with an empty *ret_buffer. On success the caller owns the
// buffer; on an error neither output is written.
EFI_STATUS pack_cpio(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const CHAR16 *dropin_dir, const CHAR16 *match_suffix,
                     const CHAR16 *exclude_suffix, const char *target_dir_prefix, uint32_t dir_mode,
                     uint32_t access_mode, uint32_t tpm_pcr, const CHAR16 *tpm_description, iovec *ret_buffer,
                     bool *ret_measured) {
    stub_assert(loaded_image);
    stub_assert(target_dir_prefix);
    stub_assert(ret_buffer);

    EFI_STATUS err;
    EFI_FILE *root = NULL, *extra_dir = NULL;
    CHAR16 *side_dir = NULL;
    CHAR16 **items = NULL;
    size_t n_items = 0, n_allocated = 0;
    EFI_FILE_INFO *dirent = NULL;
    UINTN dirent_size = 0;
    void *buffer = NULL;
    size_t buffer_size = 0;
    uint32_t inode = 1;
    bool measured = false;

    // Without a device there is no volume to search, which is treated like an empty directory.
    if (!loaded_image->DeviceHandle) goto nothing;

    err = open_volume(loaded_image->DeviceHandle, &root);
    if (err == EFI_UNSUPPORTED) goto nothing;  // the device has no file system
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Unable to open root directory: %m");
        goto finish;
    }

    if (!dropin_dir) {
        // side_dir keeps the path this function has to free, while dropin_dir may equally be the
        // caller's string, which must not be freed.
        dropin_dir = side_dir = image_extra_dir_path(loaded_image->FilePath);
        if (!dropin_dir) goto nothing;
    }

    err = open_directory(root, dropin_dir, &extra_dir);
    if (err == EFI_NOT_FOUND) goto nothing;
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Failed to open extra directory of loaded image: %m");
        goto finish;
    }

    for (;;) {
        err = readdir(extra_dir, &dirent, &dirent_size);
        if (err != EFI_SUCCESS) {
            log_error_status(err, "Failed to read extra directory of loaded image: %m");
            goto finish;
        }
        if (!dirent) break;
        if (!cpio_entry_wanted(dirent, match_suffix, exclude_suffix)) continue;
        if (!string_array_append(&items, &n_items, &n_allocated, dirent->FileName)) {
            err = log_error_status(EFI_OUT_OF_RESOURCES, "Out of memory.");
            goto finish;
        }
    }

    // Leaving here avoids building and measuring an archive that would hold only directories.
    if (n_items == 0) goto nothing;

    // A stable order, so that the archive and its measurement do not depend on
    // the order the file system lists its entries in.
    sort_pointer_array((void **)items, n_items, compare_names);

    err = pack_cpio_prefix(target_dir_prefix, dir_mode, &inode, &buffer, &buffer_size);
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Failed to pack cpio prefix: %m");
        goto finish;
    }

    for (size_t i = 0; i < n_items; i++) {
        char *content = NULL;
        size_t content_size = 0;
        // An unreadable file is logged and left out, and the rest are still packed. If none can be
        // read, an archive with just the directories and the trailer is still measured and
        // returned.
        err = file_read(extra_dir, items[i], &content, &content_size);
        if (err != EFI_SUCCESS) {
            log_error_status(err, "Failed to read %ls, ignoring: %m", items[i]);
            continue;
        }

        err = pack_cpio_one(items[i], content, content_size, target_dir_prefix, access_mode, &inode, &buffer,
                            &buffer_size);
        // The contents may be credentials, so they are wiped before the result is examined, on
        // success and failure alike.
        wipe_and_free_pool(content, content_size);
        if (err != EFI_SUCCESS) {
            log_error_status(err, "Failed to pack cpio file %ls: %m", items[i]);
            goto finish;
        }
    }

    // The trailer goes in before the measurement, so that the measured bytes are exactly those
    // handed to the caller.
    pack_cpio_trailer(&buffer, &buffer_size);

    err = tpm_log_ipl_event(tpm_pcr, POINTER_TO_PHYSICAL_ADDRESS(buffer), buffer_size, tpm_description, &measured);
    // An error from the measurement discards the whole archive. A successful call that leaves
    // `measured` false still passes the archive on, and the caller learns of it through
    // ret_measured.
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Unable to add cpio TPM measurement for PCR %u (%ls), ignoring: %m", tpm_pcr,
                         tpm_description);
        goto finish;
    }

    *ret_buffer = iovec{buffer, buffer_size};
    // Ownership has moved to the caller. Without this reset the shared cleanup below would wipe
    // and free the archive just returned.
    buffer = NULL;
    buffer_size = 0;
    if (ret_measured) *ret_measured = measured;
    err = EFI_SUCCESS;
    goto finish;

nothing:
    *ret_buffer = iovec{};
    if (ret_measured) *ret_measured = false;
    err = EFI_SUCCESS;

// Success and failure both end here. The buffer is still set only when an error interrupted the
// packing, and then it may hold parts of credentials.
finish:
    wipe_and_free_pool(buffer, buffer_size);
    free_pool(dirent);
    free_string_array(items);
    free_pool(side_dir);
    if (extra_dir) extra_dir->Close(extra_dir);
    if (root) root->Close(root);
    return err;
}

// Builds a complete archive with the single file .extra/<name> from memory and does not measure
// it. Empty data gives an empty file. *ret_buffer is written only on success and then belongs to
// the caller.
bool pack_cpio_literal(const void *data, size_t data_size, const CHAR16 *target_filename, iovec *ret_buffer) {
    stub_assert(data || data_size == 0);
    stub_assert(target_filename);
    stub_assert(ret_buffer);

    void *buffer = NULL;
    size_t buffer_size = 0;
    uint32_t inode = 1;

    // ".extra" has no parent, so this packs one directory with inode 1, and the file that follows
    // gets inode 2.
    EFI_STATUS err = pack_cpio_prefix(".extra", 0555, &inode, &buffer, &buffer_size);
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Failed to pack cpio prefix: %m");
        wipe_and_free_pool(buffer, buffer_size);
        return false;
    }

    err = pack_cpio_one(target_filename, data, data_size, ".extra", 0444, &inode, &buffer, &buffer_size);
    if (err != EFI_SUCCESS) {
        log_error_status(err, "Failed to pack cpio file %ls: %m", target_filename);
        wipe_and_free_pool(buffer, buffer_size);
        return false;
    }

    pack_cpio_trailer(&buffer, &buffer_size);
    *ret_buffer = iovec{buffer, buffer_size};
    return true;
}

// Runs four independent packing steps, one per slot. A step that fails leaves its slot as the
// caller set it and does not stop the others. Both credential steps fold into the shared
// parameters state, while the two extension steps each set a state of their own.
void generate_sidecar_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, iovec *initrds, MeasurementStates *states) {
    stub_assert(loaded_image);
    stub_assert(initrds);
    stub_assert(states);

    iovec archive;
    bool measured;

    archive = {};
    measured = false;
    if (pack_cpio(loaded_image, NULL, u".cred", NULL, ".extra/credentials", 0500, 0400, TPM2_PCR_KERNEL_CONFIG,
                  u"Credentials initrd", &archive, &measured) == EFI_SUCCESS) {
        initrds[INITRD_CREDENTIAL] = archive;
        // Without credentials nothing was packed, so nothing went unmeasured.
        if (iovec_is_set(&archive)) measurement_state_fold(&states->parameters, measured);
    }

    archive = {};
    measured = false;
    // An explicit path reads a fixed directory on the image's volume, whereas NULL in the step
    // above selects the directory derived from the image's own path.
    if (pack_cpio(loaded_image, u"\\loader\\credentials", u".cred", NULL, ".extra/global_credentials", 0500, 0400,
                  TPM2_PCR_KERNEL_CONFIG, u"Global credentials initrd", &archive, &measured) == EFI_SUCCESS) {
        initrds[INITRD_GLOBAL_CREDENTIAL] = archive;
        if (iovec_is_set(&archive)) measurement_state_fold(&states->parameters, measured);
    }

    archive = {};
    measured = false;
    // Set before packing, so this value remains if pack_cpio fails.
    states->sysext = MeasurementState::NOTHING_YET;
    // Excluding ".confext.raw" keeps configuration extensions out of this archive; the last step
    // collects them.
    if (pack_cpio(loaded_image, NULL, u".raw", u".confext.raw", ".extra/sysext", 0555, 0444, TPM2_PCR_SYSEXTS,
                  u"System extension initrd", &archive, &measured) == EFI_SUCCESS) {
        initrds[INITRD_SYSEXT] = archive;
        states->sysext = measurement_state_of(measured);
    }

    // Its PCR is 12 too, but it has a state of its own and stays out of the
    // parameters state.
    archive = {};
    measured = false;
    states->confext = MeasurementState::NOTHING_YET;
    if (pack_cpio(loaded_image, NULL, u".confext.raw", NULL, ".extra/confext", 0555, 0444, TPM2_PCR_KERNEL_CONFIG,
                  u"Configuration extension initrd", &archive, &measured) == EFI_SUCCESS) {
        initrds[INITRD_CONFEXT] = archive;
        states->confext = measurement_state_of(measured);
    }
}

struct EmbeddedArchive {
    UnifiedSection section;
    InitrdSlot slot;
    const CHAR16 *file_name;
};

// Ties each section to the slot its archive fills and the file name it gets under .extra. Names
// must be 7-bit, or mangle_filename stops on its assertion.
static const EmbeddedArchive embedded_archives[] = {
    {UNIFIED_SECTION_PCRSIG, INITRD_PCRSIG, u"tpm2-pcr-signature.json"},
    {UNIFIED_SECTION_PCRPKEY, INITRD_PCRPKEY, u"tpm2-pcr-public-key.pem"},
    {UNIFIED_SECTION_PROFILE, INITRD_PROFILE, u"profile"},
    {UNIFIED_SECTION_OSREL, INITRD_OSREL, u"os-release"},
};

void generate_embedded_initrds(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[], iovec *initrds) {
    stub_assert(loaded_image);
    stub_assert(sections);
    stub_assert(initrds);

    // Not measured here: these sections are part of the PCR 11 measurement
    // (all but .pcrsig, which signs that measurement).
    for (const EmbeddedArchive &row : embedded_archives) {
        const SectionSpan &s = sections[row.section];
        // A section size of 0 means there is nothing to pack, and the slot keeps the value the
        // caller gave it.
        if (s.memory_size == 0) continue;
        const UINT8 *data = (const UINT8 *)loaded_image->ImageBase + s.memory_offset;
        iovec archive = {};
        // A failed archive has already been logged and freed, so its slot is skipped and the loop
        // goes on with the next section.
        if (pack_cpio_literal(data, s.memory_size, row.file_name, &archive)) initrds[row.slot] = archive;
    }
}

// File and directory access on the firmware's simple file systems.
#include "file-util.h"

#include "device-path-util.h"
#include "efi-string.h"
#include "log.h"
#include "util.h"
#include "wipe.h"

EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE **ret_root) {
    stub_assert(ret_root);

    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *volume = NULL;
    EFI_STATUS err = handle_protocol(device, &volume);
    if (err != EFI_SUCCESS) return err;

    EFI_FILE *root = NULL;
    err = volume->OpenVolume(volume, &root);
    if (err != EFI_SUCCESS) return err;

    *ret_root = root;
    return EFI_SUCCESS;
}

EFI_STATUS get_file_info(EFI_FILE *handle, EFI_FILE_INFO **ret_info) {
    stub_assert(handle);
    stub_assert(ret_info);

    // When the buffer is too small, GetInfo stores the size it needs in this variable, so the
    // retry below allocates exactly that much for a longer name.
    UINTN size = FILE_INFO_INITIAL_SIZE;
    EFI_FILE_INFO *info = (EFI_FILE_INFO *)xmalloc(size);
    EFI_STATUS err = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, info);
    if (err == EFI_BUFFER_TOO_SMALL) {
        BS->FreePool(info);
        info = (EFI_FILE_INFO *)xmalloc(size);
        err = handle->GetInfo(handle, &EFI_FILE_INFO_ID, &size, info);
    }
    if (err != EFI_SUCCESS) {
        BS->FreePool(info);
        return err;
    }

    *ret_info = info;
    return EFI_SUCCESS;
}

// Open gives a handle for files and directories alike, so the type is known only after
// get_file_info. A failure from there on closes the handle, and *ret_dir is set only for a
// directory.
EFI_STATUS open_directory(EFI_FILE *root, const CHAR16 *path, EFI_FILE **ret_dir) {
    stub_assert(root);
    stub_assert(path);
    stub_assert(ret_dir);

    EFI_FILE *dir = NULL;
    EFI_STATUS err = root->Open(root, &dir, path, EFI_FILE_MODE_READ, 0);
    if (err != EFI_SUCCESS) return err;

    EFI_FILE_INFO *info = NULL;
    err = get_file_info(dir, &info);
    if (err == EFI_SUCCESS) {
        if ((info->Attribute & EFI_FILE_DIRECTORY) == 0) err = EFI_LOAD_ERROR;
        BS->FreePool(info);
    }
    if (err != EFI_SUCCESS) {
        dir->Close(dir);
        return err;
    }

    *ret_dir = dir;
    return EFI_SUCCESS;
}

// One buffer serves a whole listing: start with *buffer NULL, pass the same pair back each time
// and stop when *buffer returns NULL. On an error the buffer stays with the caller, who must free
// it.
EFI_STATUS readdir(EFI_FILE *handle, EFI_FILE_INFO **buffer, UINTN *buffer_size) {
    stub_assert(handle);
    stub_assert(buffer);
    stub_assert(buffer_size);

    if (!*buffer) {
        *buffer_size = FILE_INFO_INITIAL_SIZE;
        *buffer = (EFI_FILE_INFO *)xmalloc(*buffer_size);
    }

    // Read overwrites its size argument with the length of the entry, so it gets a copy and
    // *buffer_size keeps the real capacity for the next call.
    UINTN size = *buffer_size;
    EFI_STATUS err = handle->Read(handle, &size, *buffer);
    if (err == EFI_BUFFER_TOO_SMALL) {
        // A Read that fails this way does not move the directory position, so the second one
        // returns the same entry and none is skipped.
        BS->FreePool(*buffer);
        *buffer = (EFI_FILE_INFO *)xmalloc(size);
        *buffer_size = size;
        err = handle->Read(handle, &size, *buffer);
    }
    if (err != EFI_SUCCESS) return err;

    if (size == 0) {
        // End of the directory.
        BS->FreePool(*buffer);
        *buffer = NULL;
        *buffer_size = 0;
    }
    return EFI_SUCCESS;
}

// With chunks of 1 MiB, a size of 2.5 MiB takes reads of 1, 1 and 0.5 MiB. A short read is not the
// end: done grows by what came and the loop goes on. On an error *ret_read stays unset.
EFI_STATUS chunked_read(EFI_FILE *handle, void *buf, size_t size, size_t *ret_read) {
    stub_assert(handle);
    stub_assert(ret_read);

    size_t done = 0;
    while (done < size) {
        size_t chunk = size - done < FILE_READ_CHUNK_SIZE ? size - done : FILE_READ_CHUNK_SIZE;
        UINTN got = chunk;
        EFI_STATUS err = handle->Read(handle, &got, (UINT8 *)buf + done);
        if (err != EFI_SUCCESS) return err;
        // A larger count would let done pass size and put the next read beyond the buffer.
        stub_assert(got <= chunk);
        if (got == 0) break;  // the file ended before its recorded size
        done += got;
    }
    *ret_read = done;
    return EFI_SUCCESS;
}

EFI_STATUS file_handle_read(EFI_FILE *handle, char **ret, size_t *ret_size) {
    stub_assert(handle);
    stub_assert(ret);

    EFI_FILE_INFO *info = NULL;
    EFI_STATUS err = get_file_info(handle, &info);
    if (err != EFI_SUCCESS) return err;
    UINT64 file_size = info->FileSize;
    BS->FreePool(info);

    if (file_size > FILE_READ_MAX_SIZE) return EFI_BAD_BUFFER_SIZE;

    // Two zero bytes end the data as 8-bit or as UTF-16 text; a third keeps
    // the UTF-16 terminator whole after an odd size.
    size_t n_terminator = (file_size % 2 == 0) ? 2 : 3;
    // A 5-byte file gets 3 zeros and 8 bytes of pool, a 4-byte file 2 zeros and 6 bytes.
    size_t alloc_size = (size_t)file_size + n_terminator;

    // A side file is no reason to halt: a size the pool cannot hold just
    // makes the caller skip the file.
    char *buf = NULL;
    if (BS->AllocatePool(EfiLoaderData, alloc_size, (void **)&buf) != EFI_SUCCESS || !buf) return EFI_OUT_OF_RESOURCES;

    size_t n_read = 0;
    err = chunked_read(handle, buf, (size_t)file_size, &n_read);
    if (err != EFI_SUCCESS) {
        // What was read so far may be part of a credential.
        wipe_and_free_pool(buf, alloc_size);
        return err;
    }

    // The zeros follow the bytes that arrived, not the recorded size; otherwise a file that ended
    // early would leave unset pool memory before its terminator. They fit because n_read never
    // exceeds file_size.
    for (size_t i = 0; i < n_terminator; i++) buf[n_read + i] = 0;

    *ret = buf;
    if (ret_size) *ret_size = n_read;
    return EFI_SUCCESS;
}

EFI_STATUS file_read(EFI_FILE *dir, const CHAR16 *name, char **ret, size_t *ret_size) {
    stub_assert(dir);
    stub_assert(name);
    stub_assert(ret);

    EFI_FILE *handle = NULL;
    EFI_STATUS err = dir->Open(dir, &handle, name, EFI_FILE_MODE_READ, 0);
    if (err != EFI_SUCCESS) return err;

    // The handle is closed whether or not the read worked, and the status returned is that of the
    // read.
    err = file_handle_read(handle, ret, ret_size);
    handle->Close(handle);
    return err;
}

void sort_pointer_array(void **array, size_t n_members, compare_pointer_func_t compare) {
    stub_assert(array || n_members == 0);
    stub_assert(compare);

    for (size_t i = 1; i < n_members; i++) {
        void *taken = array[i];
        size_t k = i;
        // Only a strictly greater neighbour moves up, which keeps equal elements in their order.
        // For 3, 1, 2 the passes give 1, 3, 2 and then 1, 2, 3.
        for (; k > 0 && compare(array[k - 1], taken) > 0; k--) array[k] = array[k - 1];
        array[k] = taken;
    }
}

static bool is_separator(CHAR16 c) { return c == u'\\' || c == u'/'; }

void convert_efi_path(CHAR16 *path) {
    stub_assert(path);

    // The write index never runs ahead of the read index, so the string can be rewritten while it
    // is read: "/EFI//Linux" becomes "\EFI\Linux".
    size_t out = 0;
    for (size_t in = 0; path[in] != 0; in++) {
        if (is_separator(path[in])) {
            if (out > 0 && path[out - 1] == u'\\') continue;
            path[out++] = u'\\';
        } else
            path[out++] = path[in];
    }
    path[out] = 0;
}

// Parses one or more decimal digits at *p into a value that must fit in 64
// bits; advances *p past them.
static bool parse_counter_number(const CHAR16 **p) {
    const CHAR16 *s = *p;
    uint64_t value = 0;
    // At least one digit is required, so a name such as "foo+.efi" keeps its '+'.
    if (!(*s >= u'0' && *s <= u'9')) return false;
    for (; *s >= u'0' && *s <= u'9'; s++)
        if (__builtin_mul_overflow(value, (uint64_t)10, &value) ||
            __builtin_add_overflow(value, (uint64_t)(*s - u'0'), &value))
            return false;
    *p = s;
    return true;
}

// Only the first '+' is tried: "foo+3-1.efi" becomes "foo.efi", while "a+b+3.efi" stays as it is
// because no digit follows its first '+'.
void strip_boot_counter_suffix(CHAR16 *path) {
    stub_assert(path);

    CHAR16 *plus = path;
    while (*plus != 0 && *plus != u'+') plus++;
    if (*plus == 0) return;

    const CHAR16 *p = plus + 1;
    if (!parse_counter_number(&p)) return;
    if (*p == u'-') {
        p++;
        if (!parse_counter_number(&p)) return;
    }
    if (*p != 0 && *p != u'.') return;

    // Move the rest (the extension, or just the NUL) up over the suffix.
    CHAR16 *dst = plus;
    // The copy runs forward to lower addresses, so the overlap does no harm, and the NUL is copied
    // before the loop ends.
    do *dst++ = *p;
    while (*p++ != 0);
}

// The path "\EFI\foo+3.efi" gives "\EFI\foo.efi.extra.d", so the directory keeps its name while
// the counter changes. The caller frees the result.
CHAR16 *image_extra_dir_path(const EFI_DEVICE_PATH_PROTOCOL *file_path) {
    if (!file_path) return NULL;

    // Only a plain file path names a side directory; a malformed node ends
    // the walk as a failure.
    const EFI_DEVICE_PATH_PROTOCOL *node = file_path;
    while (!device_path_is_end(node)) {
        if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP) return NULL;
        node = device_path_next_node(node);
        if (!node) return NULL;
    }

    CHAR16 *text = NULL;
    if (device_path_to_str(file_path, &text) != EFI_SUCCESS || !text) return NULL;

    convert_efi_path(text);
    strip_boot_counter_suffix(text);

    CHAR16 *result = xprintf16("%ls.extra.d", text);
    BS->FreePool(text);
    return result;
}

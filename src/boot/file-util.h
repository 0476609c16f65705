// Reading side files from the firmware's simple file systems. None of these
// log; firmware errors come back unchanged.
#pragma once

#include "efi/efi.h"
#include "efi/protocol/device-path.h"
#include "efi/protocol/file.h"

// Largest file file_read accepts.
#define FILE_READ_MAX_SIZE 0x400000000ull
// Bytes per Read call of file_read.
#define FILE_READ_CHUNK_SIZE (1024u * 1024u)
// First buffer of get_file_info and readdir: the fixed part and 256 name units.
#define FILE_INFO_INITIAL_SIZE (offsetof(EFI_FILE_INFO, FileName) + 256 * sizeof(CHAR16))

// Root directory of the simple file system on `device`; *ret_root is set only
// on success.
EFI_STATUS open_volume(EFI_HANDLE device, EFI_FILE **ret_root);

// Opens `path` below `root` for reading; hands out the handle only for a
// directory (a regular file gives EFI_LOAD_ERROR and is closed).
EFI_STATUS open_directory(EFI_FILE *root, const CHAR16 *path, EFI_FILE **ret_dir);

// Reads the next entry of `handle` into *buffer (allocated/grown as needed).
// At the end of the directory *buffer comes back NULL, *buffer_size 0, with
// EFI_SUCCESS. A caller that stops early frees *buffer itself.
EFI_STATUS readdir(EFI_FILE *handle, EFI_FILE_INFO **buffer, UINTN *buffer_size);

// EFI_FILE_INFO of `handle` in new pool memory (free with FreePool).
EFI_STATUS get_file_info(EFI_FILE *handle, EFI_FILE_INFO **ret_info);

// Whole contents of `name` below `dir`: a pool buffer of the bytes read followed
// by 2 zero bytes (3 when FileSize is odd), so that it reads as 8-bit or UTF-16
// text. ret_size is optional. Files above FILE_READ_MAX_SIZE give
// EFI_BAD_BUFFER_SIZE; a size the pool cannot hold gives EFI_OUT_OF_RESOURCES.
EFI_STATUS file_read(EFI_FILE *dir, const CHAR16 *name, char **ret, size_t *ret_size);

// file_read's work on an open file handle.
EFI_STATUS file_handle_read(EFI_FILE *handle, char **ret, size_t *ret_size);

// Reads `size` bytes into buf in calls of at most FILE_READ_CHUNK_SIZE; *ret_read
// is what arrived before the file ended (a 0-byte read ends early).
EFI_STATUS chunked_read(EFI_FILE *handle, void *buf, size_t size, size_t *ret_read);

typedef int (*compare_pointer_func_t)(const void *earlier, const void *later);

// Stable insertion sort, ascending by `compare`.
void sort_pointer_array(void **array, size_t n_members, compare_pointer_func_t compare);

// The image's side directory: its file path with '/' turned into '\', runs of
// separators collapsed, a boot-counter suffix (+N or +N-M) removed, then
// ".extra.d" appended. NULL when the path is not a plain file path.
CHAR16 *image_extra_dir_path(const EFI_DEVICE_PATH_PROTOCOL *file_path);

// In place: '/' becomes '\' and each run of separators becomes one '\'.
void convert_efi_path(CHAR16 *path);

// In place: removes a boot-counter suffix "+N" or "+N-M" at the first '+' when
// it is followed by the end of the text or a '.'.
void strip_boot_counter_suffix(CHAR16 *path);

// The files named by "initrd=" words of the load options, concatenated.
#include "boot-services.h"
#include "core/mem.h"
#include "efi-log.h"
#include "efi-options.h"
#include "efi/protocol/file.h"
#include "initrd.h"
#include "loader-protocols.h"
#include "page-alloc.h"

void *device_path_from_text;

constexpr uint32_t FILE_NAME_UNITS = 256;  // 255 and the NUL
constexpr uint32_t FILE_INFO_BUFFER_SIZE = 592;
constexpr uint64_t READ_CHUNK = 0x100000;

// The name is no longer needed once its file is open, so the file
// information may take its place.
union file_name_or_info {
    char16_t name[FILE_NAME_UNITS];
    uint64_t info[FILE_INFO_BUFFER_SIZE / 8];
};
static_assert(sizeof(file_name_or_info) == FILE_INFO_BUFFER_SIZE);

struct option_cursor {
    const void *units;  // read through load_option_unit: may be oddly aligned
    uint32_t count;
    uint32_t at;
};

static bool option_text_at(const option_cursor *cursor, uint32_t at, const char16_t *option, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        if (load_option_unit(cursor->units, at + i) != option[i]) return false;
    return true;
}

// The name after the next occurrence of the option text (anywhere, with at
// least one unit after it), without leading separators; false when there is
// none. A NUL, line feed or space ends the name and is passed over with it.
static bool next_option_name(option_cursor *cursor, const char16_t *option, uint32_t option_units,
                             char16_t name[FILE_NAME_UNITS]) {
    for (uint32_t i = cursor->at; i + option_units < cursor->count; i++) {
        if (!option_text_at(cursor, i, option, option_units)) continue;
        uint32_t at = i + option_units, length = 0;
        while (at < cursor->count &&
               (load_option_unit(cursor->units, at) == '/' || load_option_unit(cursor->units, at) == '\\'))
            at++;
        while (at < cursor->count && length < FILE_NAME_UNITS - 1) {
            char16_t unit = load_option_unit(cursor->units, at++);
            if (unit == 0 || unit == '\n' || unit == ' ') break;
            name[length++] = unit;
        }
        name[length] = 0;
        cursor->at = at;
        return true;
    }
    return false;
}

// The volume that a name in device-path text form designates; the name
// becomes the path on that volume. EFI_UNSUPPORTED without the protocol,
// EFI_NOT_FOUND when the text names no device with a file system.
static EFI_STATUS open_named_volume(char16_t name[FILE_NAME_UNITS], uint64_t *root) {
    if (!device_path_from_text) {
        void *protocol = nullptr;
        if (fw_locate_protocol(&EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &protocol) != EFI_SUCCESS)
            return EFI_UNSUPPORTED;
        device_path_from_text = protocol;
    }
    EFI_DEVICE_PATH_PROTOCOL *path = device_path_from_text_convert(device_path_from_text, name);
    if (!path) return EFI_NOT_FOUND;

    const EFI_DEVICE_PATH_PROTOCOL *rest = path;
    uint64_t device = 0;
    void *file_system = nullptr;
    EFI_STATUS status = EFI_NOT_FOUND;
    if (fw_locate_device_path(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, &device) == EFI_SUCCESS &&
        fw_handle_protocol((EFI_HANDLE)(uintptr_t)device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system) ==
            EFI_SUCCESS) {
        if (rest->Type != MEDIA_DEVICE_PATH || rest->SubType != MEDIA_FILEPATH_DP) {
            stub_warning("Unexpected device path node type: (%x, %x)\n", (unsigned)rest->Type, (unsigned)rest->SubType);
            status = EFI_LOAD_ERROR;
        } else {
            const uint8_t *text = (const uint8_t *)rest + 4;
            uint32_t units = (device_path_node_length(rest) - 4) / 2, length = 0;
            while (length < units && length < FILE_NAME_UNITS - 1) {
                char16_t unit = (char16_t)(text[2 * length] | text[2 * length + 1] << 8);
                if (!unit) break;
                name[length++] = unit;
            }
            name[length] = 0;
            status = file_system_open_volume(file_system, root);
            if (status != EFI_SUCCESS) stub_error("Failed to open volume\n");
        }
    }
    fw_free_pool(path);
    return status;
}

static EFI_STATUS open_image_volume(void *loaded_image, uint64_t *root) {
    void *file_system = nullptr;
    EFI_HANDLE device = (EFI_HANDLE)(uintptr_t)loaded_image_device_handle(loaded_image);
    EFI_STATUS status = fw_handle_protocol(device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system);
    if (status != EFI_SUCCESS) {
        stub_error("Failed to handle fs_proto\n");
        return status;
    }
    status = file_system_open_volume(file_system, root);
    if (status != EFI_SUCCESS) stub_error("Failed to open volume\n");
    return status;
}

static uint64_t pages_for(uint64_t size) { return (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE; }

// Pages for `size` bytes: under the soft limit while memory there suffices.
static EFI_STATUS allocate_gather_pages(uint64_t size, uint64_t soft_limit, uint64_t hard_limit, uint64_t *address) {
    if (soft_limit < hard_limit) {
        EFI_STATUS status = alloc_pages_under(size, address, soft_limit);
        if (status != EFI_OUT_OF_RESOURCES) return status;
    }
    return alloc_pages_under(size, address, hard_limit);
}

// Reads exactly `size` bytes. A Read that ends early, with no data or with
// more than was asked for, is a failure rather than a reason to ask again.
static EFI_STATUS read_whole_file(uint64_t file, uint8_t *buffer, uint64_t size, uint64_t chunk) {
    for (uint64_t done = 0; done < size;) {
        uint64_t wanted = size - done < chunk ? size - done : chunk;
        uint64_t got = wanted;
        EFI_STATUS status = file_read(file, &got, buffer + done);
        if (status == EFI_SUCCESS && (got == 0 || got > wanted)) status = EFI_LOAD_ERROR;
        if (status != EFI_SUCCESS) {
            stub_error("Failed to read file\n");
            return status;
        }
        done += got;
    }
    return EFI_SUCCESS;
}

// Appends one named file to the buffer (*buffer, *total grow).
static EFI_STATUS append_file(void *loaded_image, file_name_or_info *scratch, uint64_t soft_limit, uint64_t hard_limit,
                              uint64_t *buffer, uint64_t *total) {
    uint64_t root = 0;
    EFI_STATUS status = open_named_volume(scratch->name, &root);
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_FOUND) status = open_image_volume(loaded_image, &root);
    if (status != EFI_SUCCESS) return status;

    for (char16_t *c = scratch->name; *c; c++)
        if (*c == '/') *c = '\\';
    uint64_t file = 0;
    status = file_open_for_read(root, scratch->name, &file);
    if (status != EFI_SUCCESS) {
        stub_error("Failed to open file: %ls\n", scratch->name);
        file_close(root);
        return status;
    }

    uint64_t info_size = sizeof scratch->info;
    status = file_get_info(file, &info_size, scratch->info);
    if (status != EFI_SUCCESS) {
        stub_error("Failed to get file info\n");
    } else {
        uint64_t file_size = ((const EFI_FILE_INFO *)scratch->info)->FileSize;
        uint64_t new_total = *total + file_size;
        // A total that wraps (or cannot be rounded to pages) cannot be allocated.
        bool too_large = new_total < *total || new_total > ~0ull - EFI_PAGE_SIZE;
        if (too_large || pages_for(new_total) > pages_for(*total)) {
            uint64_t grown = 0;
            status = too_large ? EFI_OUT_OF_RESOURCES
                               : allocate_gather_pages(new_total, soft_limit, hard_limit, &grown);
            if (status != EFI_SUCCESS) {
                stub_error("Failed to allocate memory for files\n");
            } else {
                if (*total) kernel_memcpy((void *)(uintptr_t)grown, (const void *)(uintptr_t)*buffer, *total);
                release_pages(*total, *buffer);
                *buffer = grown;
            }
        }
        if (status == EFI_SUCCESS) {
            status = read_whole_file(file, (uint8_t *)(uintptr_t)*buffer + *total, file_size,
                                     opt_efi_nochunk ? ~0ull : READ_CHUNK);
            // Whatever arrived, the pages now hold new_total bytes' worth.
            *total = new_total;
        }
    }
    file_close(file);
    file_close(root);
    return status;
}

EFI_STATUS gather_option_files(void *loaded_image, const char16_t *option, uint32_t option_bytes, uint64_t soft_limit,
                               uint64_t hard_limit, uint64_t *base, uint64_t *size) {
    if (!base || !size) return EFI_INVALID_PARAMETER;

    uint32_t options_size;
    const void *options = loaded_image_load_options(loaded_image, &options_size);
    unwrap_load_option_descriptor(&options, &options_size);
    option_cursor cursor = {options, options && options_size >= 2 ? options_size / 2 : 0, 0};

    uint64_t buffer = 0, total = 0;
    file_name_or_info scratch;
    while (next_option_name(&cursor, option, option_bytes / 2, scratch.name)) {
        // "initrd=/" or "initrd=" before a blank (a generated initrd=$VAR with
        // the variable empty) names no file: opening "" fails on firmware.
        if (!scratch.name[0]) continue;
        EFI_STATUS status = append_file(loaded_image, &scratch, soft_limit, hard_limit, &buffer, &total);
        if (status != EFI_SUCCESS) {
            release_pages(total, buffer);
            return status;
        }
    }
    *base = buffer;
    *size = total;
    return total ? EFI_SUCCESS : EFI_NOT_READY;
}

/*
 * Lets the stub call firmware of either pointer width through one set of functions. A member is
 * named by a pair of offsets, 64-bit first and 32-bit second, and the call layer takes the one
 * that fits. Pointer and UINTN outputs land in 64-bit variables that are prepared or zeroed before
 * the call, because 32-bit firmware fills only their low four bytes. Statuses go back to the
 * caller unchanged.
 */
#include "loader-protocols.h"

#include "efi/protocol/file.h"
#include "efi/protocol/load-file.h"
#include "firmware-layout.h"

#if UINTPTR_MAX == 0xffffffffffffffffu
#include "efi/protocol/loaded-image.h"
// These structs have native pointer widths, so a 64-bit build can check the 64-bit offsets against
// them.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == BS_LOCATE_DEVICE_PATH);
static_assert(__builtin_offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == FILE_SYSTEM_OPEN_VOLUME);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Open) == FILE_OPEN);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Close) == FILE_CLOSE);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, Read) == FILE_READ);
static_assert(__builtin_offsetof(EFI_FILE_PROTOCOL, GetInfo) == FILE_GET_INFO);
static_assert(__builtin_offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) ==
              FROM_TEXT_CONVERT_PATH);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == LOADED_IMAGE_DEVICE_HANDLE);
#endif

static const void *address(uint64_t value) { return (const void *)(uintptr_t)value; }

EFI_STATUS fw_locate_device_path(const EFI_GUID *protocol, const EFI_DEVICE_PATH_PROTOCOL **path, uint64_t *device) {
    const void *boot_services = address(
        firmware_read_word(system_table, SYSTEM_TABLE_BOOT_SERVICES, SYSTEM_TABLE32_BOOT_SERVICES));
    // The firmware advances its argument in place, so it gets a copy and *path keeps its value on
    // failure.
    uint64_t remaining = (uint64_t)(uintptr_t)*path;
    firmware_prepare_output(device);
    EFI_STATUS status = firmware_call_member(boot_services, BS_LOCATE_DEVICE_PATH, BS32_LOCATE_DEVICE_PATH,
                                             fw_ptr(protocol), fw_ptr(&remaining), fw_ptr(device));
    // 32-bit firmware updates just the low half of remaining, so only that half is taken there.
    if (status == EFI_SUCCESS)
        *path = (const EFI_DEVICE_PATH_PROTOCOL *)address(firmware_layout(remaining, (uint32_t)remaining));
    return status;
}

EFI_STATUS load_file2_load(void *load_file, const EFI_DEVICE_PATH_PROTOCOL *path, uint64_t *size, void *buffer) {
    firmware_prepare_output(size);
    return firmware_call_member(load_file, LOAD_FILE2_LOAD_FILE, LOAD_FILE2_32_LOAD_FILE, fw_ptr(load_file),
                                fw_ptr(path), fw_word(0), fw_ptr(size), fw_ptr(buffer));
}

EFI_STATUS file_system_open_volume(void *file_system, uint64_t *root) {
    *root = 0;
    return firmware_call_member(file_system, FILE_SYSTEM_OPEN_VOLUME, FILE_SYSTEM32_OPEN_VOLUME, fw_ptr(file_system),
                                fw_ptr(root));
}

EFI_STATUS file_open_for_read(uint64_t directory, const char16_t *name, uint64_t *file) {
    *file = 0;
    // Open mode and attributes are 64 bits in both widths, hence fw_u64 rather than fw_word; the
    // attributes matter only when a file is created.
    return firmware_call_member(address(directory), FILE_OPEN, FILE32_OPEN, fw_word(directory), fw_ptr(file),
                                fw_ptr(name), fw_u64(EFI_FILE_MODE_READ), fw_u64(0));
}

EFI_STATUS file_close(uint64_t file) {
    return firmware_call_member(address(file), FILE_CLOSE, FILE32_CLOSE, fw_word(file));
}

EFI_STATUS file_read(uint64_t file, uint64_t *size, void *buffer) {
    firmware_prepare_output(size);
    // On success *size holds the bytes actually read, which is 0 at the end of the file.
    return firmware_call_member(address(file), FILE_READ, FILE32_READ, fw_word(file), fw_ptr(size), fw_ptr(buffer));
}

EFI_STATUS file_get_info(uint64_t file, uint64_t *size, void *buffer) {
    firmware_prepare_output(size);
    // A buffer that is too small gives EFI_BUFFER_TOO_SMALL with the needed size in *size; the
    // file name at the end of EFI_FILE_INFO makes that size vary.
    return firmware_call_member(address(file), FILE_GET_INFO, FILE32_GET_INFO, fw_word(file), fw_ptr(&EFI_FILE_INFO_ID),
                                fw_ptr(size), fw_ptr(buffer));
}

EFI_DEVICE_PATH_PROTOCOL *device_path_from_text_convert(void *from_text, const char16_t *text) {
    // The member returns a pointer, not a status: on 32-bit firmware the
    // call layer's status widening (bit 31 to bit 63) is undone.
    uint64_t result = firmware_call_member(from_text, FROM_TEXT_CONVERT_PATH, FROM_TEXT32_CONVERT_PATH, fw_ptr(text));
    // For example 0x9abc1230 arrives as 0x800000001abc1230: the low 31 bits give 0x1abc1230, and
    // bit 63 moves back to bit 31.
    uint64_t pointer = firmware_layout(result, (result & 0x7fffffffu) | ((result >> 32) & 0x80000000u));
    return (EFI_DEVICE_PATH_PROTOCOL *)address(pointer);
}

uint64_t loaded_image_device_handle(const void *loaded_image) {
    return firmware_read_word(loaded_image, LOADED_IMAGE_DEVICE_HANDLE, LOADED_IMAGE32_DEVICE_HANDLE);
}

const void *loaded_image_load_options(const void *loaded_image, uint32_t *size) {
    // LoadOptionsSize is a 32-bit field in both layouts, so it is read directly and only its
    // offset depends on the width.
    const uint8_t *protocol = (const uint8_t *)loaded_image;
    *size = *(const uint32_t *)(protocol +
                                firmware_layout(LOADED_IMAGE_LOAD_OPTIONS_SIZE, LOADED_IMAGE32_LOAD_OPTIONS_SIZE));
    return address(firmware_read_word(protocol, LOADED_IMAGE_LOAD_OPTIONS, LOADED_IMAGE32_LOAD_OPTIONS));
}

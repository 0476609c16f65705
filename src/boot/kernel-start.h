// Start of the kernel image that .orvix holds: through the firmware's image
// loader (with the security override under Secure Boot), through the x86-64
// entry its .compat section names, or through the boot protocol's handover
// entry. The initrd is offered through LoadFile2 on the initrd media device
// path while the kernel image runs.
#pragma once

#include "boot/iovec.h"
#include "efi/efi.h"
#include "efi/protocol/device-path.h"
#include "efi/protocol/load-file.h"

// The same bytes are the kernel image's lookup key for its initrd.
#define ORVIX_EFI_INITRD_MEDIA_GUID INITRD_MEDIA_GUID

// Vendor media node of the device path the kernel image is loaded from.
inline constexpr EFI_GUID KERNEL_MEDIA_GUID = {
    0x55c5d1f8, 0x04cd, 0x46b5, {0x8a, 0x20, 0xe5, 0x6c, 0xbb, 0x30, 0x52, 0xd0}};

// A vendor media node and the end node: 24 bytes.
struct VendorMediaDevicePath {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));
static_assert(sizeof(VendorMediaDevicePath) == 24);

extern const VendorMediaDevicePath initrd_media_device_path;

// The LoadFile2 instance: the firmware hands it back as This.
struct InitrdLoadFile {
    EFI_LOAD_FILE2_PROTOCOL load_file;
    uint64_t address;
    uint64_t length;
};
static_assert(sizeof(InitrdLoadFile) == 24);

// What the security override accepts for one LoadImage: exactly this buffer
// at exactly this device path (by pointer).
struct KernelValidationContext {
    const void *addr;
    size_t len;
    const EFI_DEVICE_PATH_PROTOCOL *device_path;
};

// .compat entry record of the kernel image.
#define COMPAT_ENTRY_TYPE_END 0u
#define COMPAT_ENTRY_TYPE_PE 1u
struct CompatEntry {
    uint8_t type;
    uint8_t size;
    uint16_t machine;
    uint32_t entry_point;
} __attribute__((packed));

typedef EFI_STATUS(EFIAPI *compat_entry_t)(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

// Starts the kernel image; returns the status it came back with, or the
// failure. cmdline may be NULL; initrd may be empty ({NULL, 0}).
EFI_STATUS orvix_exec(EFI_HANDLE parent, const CHAR16 *cmdline, const iovec *kernel, const iovec *initrd);

// LoadImage of the buffer on a kernel media device path, under the security
// override when Secure Boot is on. *ret_image is set whenever LoadImage handed
// out a handle, also on failure.
EFI_STATUS load_image(EFI_HANDLE parent, const void *source, size_t len, EFI_HANDLE *ret_image);

// The x86-64 entry (offset from the loaded ImageBase) that a .compat section
// of `compat_size` bytes at `compat` names; 0 for none.
uint32_t compat_entry_point(const void *compat, size_t compat_size);

bool validate_payload(const void *context, const EFI_DEVICE_PATH_PROTOCOL *device_path, const void *file_buffer,
                      size_t file_size);

EFI_STATUS EFIAPI initrd_load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path,
                                   BOOLEAN boot_policy, UINTN *buffer_size, void *buffer);

// Building and comparing device paths in tests. A DevicePath owns its bytes
// and is always terminated by an end-of-entire-path node; the builder methods
// insert before that end node.
#pragma once

#include <string_view>
#include <vector>

#include "efi/efi.h"
#include "efi/protocol/device-path.h"

namespace fakefw {

class DevicePath {
  public:
    DevicePath();                                                     // just the end node
    static DevicePath copy_of(const EFI_DEVICE_PATH_PROTOCOL *path);  // NULL gives the end node only

    DevicePath &node(UINT8 type, UINT8 sub_type, const void *payload, size_t payload_size);
    DevicePath &pci(UINT8 device, UINT8 function);      // hardware 1/1
    DevicePath &acpi(UINT32 hid, UINT32 uid);           // ACPI 2/1
    DevicePath &vendor_hardware(const EFI_GUID &guid);  // hardware 1/4
    DevicePath &vendor_media(const EFI_GUID &guid);     // media 4/3
    DevicePath &hard_drive(UINT32 partition_number, UINT64 start_lba, UINT64 size_lba,
                           const EFI_GUID &partition_guid);  // media 4/1, GPT signature
    DevicePath &file_path(std::u16string_view path);         // media 4/4, NUL added
    DevicePath &append(const DevicePath &other);             // other's nodes before the end

    EFI_DEVICE_PATH_PROTOCOL *get() { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes_.data()); }
    const EFI_DEVICE_PATH_PROTOCOL *get() const {
        return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes_.data());
    }
    const std::vector<UINT8> &bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }  // end node included
    bool operator==(const DevicePath &other) const { return bytes_ == other.bytes_; }

  private:
    std::vector<UINT8> bytes_;
};

// The initrd media device path (vendor media node INITRD_MEDIA_GUID + end).
DevicePath initrd_media_path();

// Size in bytes of a device path up to and including its first
// end-of-entire-path node; 0 for NULL.
size_t device_path_size(const EFI_DEVICE_PATH_PROTOCOL *path);
bool device_path_equal(const EFI_DEVICE_PATH_PROTOCOL *a, const EFI_DEVICE_PATH_PROTOCOL *b);

}  // namespace fakefw

// Device paths built by tests.
#include "fakefw/device-path.h"

#include <cstring>

#include "efi/guids.h"

namespace fakefw {

// The last two bytes are the node length, 4, in little-endian order.
static const UINT8 kEndNode[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

DevicePath::DevicePath() : bytes_(kEndNode, kEndNode + 4) {}

DevicePath DevicePath::copy_of(const EFI_DEVICE_PATH_PROTOCOL *path) {
    DevicePath out;
    if (!path) return out;
    const UINT8 *p = reinterpret_cast<const UINT8 *>(path);
    // Copies up to and including the end node that device_path_size finds, so the caller's path
    // need not outlive the copy.
    out.bytes_.assign(p, p + device_path_size(path));
    return out;
}

// The other builders go through here. The length field counts the 4 header bytes and is stored low
// byte first: a 2-byte payload gives 06 00. It has 16 bits, so the payload may be at most 65531
// bytes.
DevicePath &DevicePath::node(UINT8 type, UINT8 sub_type, const void *payload, size_t payload_size) {
    UINT16 length = (UINT16)(4 + payload_size);
    std::vector<UINT8> n = {type, sub_type, (UINT8)length, (UINT8)(length >> 8)};
    const UINT8 *p = static_cast<const UINT8 *>(payload);
    n.insert(n.end(), p, p + payload_size);
    // Inserting before the last 4 bytes keeps the end node last. The buffer may move, so pointers
    // from an earlier get() must not be used afterwards.
    bytes_.insert(bytes_.end() - 4, n.begin(), n.end());
    return *this;
}

DevicePath &DevicePath::pci(UINT8 device, UINT8 function) {
    // The function number comes before the device number in a PCI node.
    UINT8 payload[2] = {function, device};
    return node(HARDWARE_DEVICE_PATH, 0x01, payload, 2);
}

DevicePath &DevicePath::acpi(UINT32 hid, UINT32 uid) {
    UINT32 payload[2] = {hid, uid};
    return node(ACPI_DEVICE_PATH, 0x01, payload, 8);
}

DevicePath &DevicePath::vendor_hardware(const EFI_GUID &guid) {
    return node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, &guid, 16);
}
DevicePath &DevicePath::vendor_media(const EFI_GUID &guid) {
    return node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, &guid, 16);
}

DevicePath &DevicePath::hard_drive(UINT32 partition_number, UINT64 start_lba, UINT64 size_lba,
                                   const EFI_GUID &partition_guid) {
    HARDDRIVE_DEVICE_PATH hd;
    memset(&hd, 0, sizeof hd);
    hd.PartitionNumber = partition_number;
    hd.PartitionStart = start_lba;
    hd.PartitionSize = size_lba;
    memcpy(hd.Signature, &partition_guid, 16);
    hd.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    hd.SignatureType = SIGNATURE_TYPE_GUID;
    // The structure begins with its own 4-byte node header, which is skipped because node() writes
    // one.
    return node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, reinterpret_cast<UINT8 *>(&hd) + 4, sizeof hd - 4);
}

DevicePath &DevicePath::file_path(std::u16string_view path) {
    std::vector<UINT8> payload;
    for (char16_t c : path) {
        // Each UTF-16 unit is stored low byte first, and two zero bytes end the string.
        payload.push_back((UINT8)c);
        payload.push_back((UINT8)(c >> 8));
    }
    payload.push_back(0);
    payload.push_back(0);
    return node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, payload.data(), payload.size());
}

DevicePath &DevicePath::append(const DevicePath &other) {
    // Leaves out the other path's end node, which would otherwise end the combined path early.
    bytes_.insert(bytes_.end() - 4, other.bytes_.begin(), other.bytes_.end() - 4);
    return *this;
}

DevicePath initrd_media_path() { return DevicePath().vendor_media(INITRD_MEDIA_GUID); }

// Adds up node lengths until the end-of-entire-path node; end-of-instance nodes are counted and
// passed over. A path with one PCI node measures 6 + 4 = 10 bytes.
size_t device_path_size(const EFI_DEVICE_PATH_PROTOCOL *path) {
    if (!path) return 0;
    const UINT8 *p = reinterpret_cast<const UINT8 *>(path);
    size_t size = 0;
    for (;;) {
        auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p + size);
        UINT16 length = device_path_node_length(node);
        if (length < 4) return size + 4;  // malformed: stop here rather than loop
        size += length;
        if (device_path_is_end(node)) return size;
    }
}

bool device_path_equal(const EFI_DEVICE_PATH_PROTOCOL *a, const EFI_DEVICE_PATH_PROTOCOL *b) {
    size_t size = device_path_size(a);
    // Size 0 means a null path, so two nulls are equal and memcmp is not called on them. A null
    // never equals a real path, whose size is at least 4.
    return size == device_path_size(b) && (size == 0 || memcmp(a, b, size) == 0);
}

}  // namespace fakefw

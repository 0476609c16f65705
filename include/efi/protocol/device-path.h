/*
 * Describes the location of a device or file as a chain of variable-length nodes laid back to
 * back. A node starts with a four-byte header whose length covers header and payload, so a walk
 * adds that length to the node's address until it meets the end node. The node structs overlay
 * such a header with typed payloads, and the two text protocols convert between nodes and strings.
 */
#pragma once

#include "efi/protocol-guid.h"
#include "efi/types.h"

inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID = {
    0x8b843e20, 0x8132, 0x4852, {0x90, 0xcc, 0x55, 0x1a, 0x4e, 0x4a, 0x7f, 0x1c}};
inline constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};

// Node header; Length is stored as two bytes because nodes are not aligned.
struct EFI_DEVICE_PATH_PROTOCOL {
    UINT8 Type;
    UINT8 SubType;
    UINT8 Length[2];
};
EFI_PROTOCOL_GUID_OF(EFI_DEVICE_PATH_PROTOCOL, EFI_DEVICE_PATH_PROTOCOL_GUID);

#define HARDWARE_DEVICE_PATH 0x01
#define ACPI_DEVICE_PATH 0x02
#define MESSAGING_DEVICE_PATH 0x03
#define MEDIA_DEVICE_PATH 0x04
#define BBS_DEVICE_PATH 0x05
#define END_DEVICE_PATH_TYPE 0x7f

#define HW_VENDOR_DP 0x04
#define MEDIA_HARDDRIVE_DP 0x01
#define MEDIA_CDROM_DP 0x02
#define MEDIA_VENDOR_DP 0x03
#define MEDIA_FILEPATH_DP 0x04
#define MEDIA_PIWG_FW_FILE_DP 0x06
#define MEDIA_PIWG_FW_VOL_DP 0x07
#define END_ENTIRE_DEVICE_PATH_SUBTYPE 0xff
#define END_INSTANCE_DEVICE_PATH_SUBTYPE 0x01

struct VENDOR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    EFI_GUID Guid;
} __attribute__((packed));

// PathName has no count of its own; its room is the node length minus the 4-byte header.
struct FILEPATH_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    CHAR16 PathName[];
} __attribute__((packed));

#define MBR_TYPE_PCAT 0x01
#define MBR_TYPE_EFI_PARTITION_TABLE_HEADER 0x02
#define SIGNATURE_TYPE_MBR 0x01
#define SIGNATURE_TYPE_GUID 0x02

struct HARDDRIVE_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT32 PartitionNumber;
    UINT64 PartitionStart;
    UINT64 PartitionSize;
    // SignatureType tells how to read these bytes: a GUID fills the 16, an MBR signature only the
    // first four.
    UINT8 Signature[16];
    UINT8 MBRType;
    UINT8 SignatureType;
} __attribute__((packed));
// 4 + 4 + 8 + 8 + 16 + 1 + 1 = 42; unpacked, the struct would round up to 48 and no longer match
// the node length.
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);

// Joins the bytes low first, so {0x2a, 0x00} gives 42. A walker must refuse results below 4, since
// 0 would keep it on the same node.
inline UINT16 device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL *node) {
    return (UINT16)(node->Length[0] | (node->Length[1] << 8));
}
inline void device_path_set_node_length(EFI_DEVICE_PATH_PROTOCOL *node, UINT16 length) {
    node->Length[0] = (UINT8)length;
    node->Length[1] = (UINT8)(length >> 8);
}
// Both fields count: an end-of-instance node has the same type but subtype 0x01, and more nodes
// follow it.
inline bool device_path_is_end(const EFI_DEVICE_PATH_PROTOCOL *node) {
    return node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
    // The string comes from pool memory that the caller frees; null means the conversion failed.
    CHAR16 *(EFIAPI *ConvertDeviceNodeToText)(const EFI_DEVICE_PATH_PROTOCOL *node, BOOLEAN display_only,
                                              BOOLEAN allow_shortcuts);
    CHAR16 *(EFIAPI *ConvertDevicePathToText)(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN display_only,
                                              BOOLEAN allow_shortcuts);
};
EFI_PROTOCOL_GUID_OF(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDeviceNode)(const CHAR16 *text);
    EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDevicePath)(const CHAR16 *text);
};

// The GPT partition an image was loaded from.
#include "boot/part-discovery.h"

#include "boot/device-path-util.h"
#include "boot/efi-string.h"
#include "boot/util.h"

static uint32_t read_le32(const UINT8 *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint16_t read_le16(const UINT8 *p) { return (uint16_t)(p[0] | p[1] << 8); }

CHAR16 *partition_uuid_from_device(EFI_HANDLE device) {
    if (!device) return NULL;

    EFI_DEVICE_PATH_PROTOCOL *path = NULL;
    if (BS->HandleProtocol(device, &EFI_DEVICE_PATH_PROTOCOL_GUID, (void **)&path) != EFI_SUCCESS || !path) return NULL;

    // Only the end of the entire path ends the walk; end-of-instance nodes
    // are stepped over like any other. A node too short for its header ends
    // it too, as does a hard-drive node too short to hold its signature.
    for (const EFI_DEVICE_PATH_PROTOCOL *node = path; node && !device_path_is_end(node);
         node = device_path_next_node(node)) {
        if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_HARDDRIVE_DP) continue;
        if (device_path_node_length(node) < sizeof(HARDDRIVE_DEVICE_PATH)) continue;

        const HARDDRIVE_DEVICE_PATH *hd = (const HARDDRIVE_DEVICE_PATH *)node;
        if (hd->SignatureType != SIGNATURE_TYPE_GUID) continue;

        // The signature is an EFI_GUID in its mixed-endian byte layout.
        const UINT8 *g = hd->Signature;
        return xprintf16("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", read_le32(g), read_le16(g + 4),
                         read_le16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    }
    return NULL;
}

// Device-path walking, text and editing.
#pragma once

#include "efi/efi.h"
#include "efi/protocol/device-path.h"

// Node after `node`, or NULL when `node` is malformed (its length is below the
// 4-byte header), so that walks of crafted paths stop instead of looping.
const EFI_DEVICE_PATH_PROTOCOL *device_path_next_node(const EFI_DEVICE_PATH_PROTOCOL *node);

// Text form of a device path in *ret (pool memory), through the firmware's
// device-path-to-text protocol when it has one, else built here. *ret may be
// NULL with EFI_SUCCESS for a path that holds only the end node.
EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH_PROTOCOL *path, CHAR16 **ret);

// New path: the nodes of `path` before `node`, then `replacement` (optional),
// then an end node. `node` must lie within `path`.
EFI_DEVICE_PATH_PROTOCOL *device_path_replace_node(const EFI_DEVICE_PATH_PROTOCOL *path,
                                                   const EFI_DEVICE_PATH_PROTOCOL *node,
                                                   const EFI_DEVICE_PATH_PROTOCOL *replacement);

// New path (pool memory) for the file `file` on `device`: the device's own
// path without its end node, one file path node, an end node.
// EFI_INVALID_PARAMETER for a device path that ends without an end node or a
// file path too long for one node.
EFI_STATUS make_file_device_path(EFI_HANDLE device, const CHAR16 *file, EFI_DEVICE_PATH_PROTOCOL **ret_dp);

// Device-path walking, text and node replacement.
#include "device-path-util.h"

#include "efi-string.h"
#include "log.h"
#include "string-pool.h"
#include "util.h"

// Turns device paths into text and builds new ones from existing nodes. Walks go from node to node
// by the length in each header and stop at an end node or at a length too short for a header.
// device_path_to_str prefers the firmware's converter and otherwise joins one piece of text per
// node. The two builders copy a leading part of an existing path into fresh pool memory, add a
// node and close with an end node, leaving their input unchanged.
static const UINT16 DEVICE_PATH_HEADER_SIZE = sizeof(EFI_DEVICE_PATH_PROTOCOL);

const EFI_DEVICE_PATH_PROTOCOL *device_path_next_node(const EFI_DEVICE_PATH_PROTOCOL *node) {
    UINT16 length = device_path_node_length(node);
    if (length < DEVICE_PATH_HEADER_SIZE) return NULL;
    return (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)node + length);
}

// The node's text when the firmware cannot convert it: "Path(type,subtype)"
// with its data bytes in hexadecimal after a comma when it has any.
static CHAR16 *device_path_node_to_str(const EFI_DEVICE_PATH_PROTOCOL *node) {
    // The caller must have checked that the length covers the header, or this unsigned subtraction
    // would wrap to a huge data size.
    UINT16 data_len = device_path_node_length(node) - DEVICE_PATH_HEADER_SIZE;
    const UINT8 *data = (const UINT8 *)node + DEVICE_PATH_HEADER_SIZE;

    // Two digits per byte plus the NUL: data bytes 01 ab need 5 units and give "01ab".
    CHAR16 *hex = (CHAR16 *)xmalloc(((size_t)data_len * 2 + 1) * sizeof(CHAR16));
    static const char digits[] = "0123456789abcdef";
    for (UINT16 i = 0; i < data_len; i++) {
        hex[2 * i] = (CHAR16)digits[data[i] >> 4];
        hex[2 * i + 1] = (CHAR16)digits[data[i] & 0xF];
    }
    hex[2 * data_len] = 0;

    CHAR16 *s = xprintf16("Path(%u,%u%s%ls)", (unsigned)node->Type, (unsigned)node->SubType, data_len > 0 ? "," : "",
                          hex);
    BS->FreePool(hex);
    return s;
}

// The name of a file path node, copied out of the packed node and bounded by
// it: firmware need not NUL-terminate it, nor align it.
static CHAR16 *file_path_node_name(const EFI_DEVICE_PATH_PROTOCOL *node) {
    // An odd last byte is dropped by the division, as it cannot form a whole unit.
    size_t n_units = (device_path_node_length(node) - DEVICE_PATH_HEADER_SIZE) / sizeof(CHAR16);
    CHAR16 *name = (CHAR16 *)xmalloc((n_units + 1) * sizeof(CHAR16));
    __builtin_memcpy(name, (const UINT8 *)node + DEVICE_PATH_HEADER_SIZE, n_units * sizeof(CHAR16));
    name[n_units] = 0;
    return name;
}

// Appends one piece to *text (NULL when nothing was written yet), with
// `separator` in between.
static void append_piece(CHAR16 **text, const char *separator, const CHAR16 *piece) {
    // The old text is an input of the new one, so it is freed only after the join.
    CHAR16 *joined = *text ? xprintf16("%ls%s%ls", *text, separator, piece) : xprintf16("%ls", piece);
    free_pool(*text);
    *text = joined;
}

static CHAR16 *device_path_to_str_fallback(const EFI_DEVICE_PATH_PROTOCOL *path) {
    CHAR16 *text = NULL;
    for (const EFI_DEVICE_PATH_PROTOCOL *node = path; node && !device_path_is_end(node);
         node = device_path_next_node(node)) {
        UINT16 length = device_path_node_length(node);
        // Checked before formatting, since both node helpers subtract the header size. A malformed
        // node ends the walk and the text gathered so far is returned.
        if (length < DEVICE_PATH_HEADER_SIZE) break;

        // File names are joined with a backslash, other nodes with a slash: a node of type 1,
        // subtype 1 without data, then the file a.efi, gives "Path(1,1)\a.efi".
        if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
            CHAR16 *piece = file_path_node_name(node);
            append_piece(&text, "\\", piece);
            BS->FreePool(piece);
        } else if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_INSTANCE_DEVICE_PATH_SUBTYPE) {
            append_piece(&text, "\\", u",");
        } else {
            CHAR16 *piece = device_path_node_to_str(node);
            append_piece(&text, "/", piece);
            BS->FreePool(piece);
        }
    }
    return text;
}

EFI_STATUS device_path_to_str(const EFI_DEVICE_PATH_PROTOCOL *path, CHAR16 **ret) {
    stub_assert(path);
    stub_assert(ret);

    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL *to_text = NULL;
    if (locate_protocol(&to_text) == EFI_SUCCESS && to_text) {
        // The flags ask for the full form rather than the display-only one, and for no shortcuts.
        // Once the protocol is found, a failed conversion is an error; the fallback is not tried.
        CHAR16 *text = to_text->ConvertDevicePathToText(path, false, false);
        if (!text) return EFI_OUT_OF_RESOURCES;
        *ret = text;
        return EFI_SUCCESS;
    }

    *ret = device_path_to_str_fallback(path);
    return EFI_SUCCESS;
}

EFI_DEVICE_PATH_PROTOCOL *device_path_replace_node(const EFI_DEVICE_PATH_PROTOCOL *path,
                                                   const EFI_DEVICE_PATH_PROTOCOL *node,
                                                   const EFI_DEVICE_PATH_PROTOCOL *replacement) {
    stub_assert(path);
    stub_assert(node);
    stub_assert((const UINT8 *)node >= (const UINT8 *)path);

    // Only the distance counts, so node must be the start of a node inside this very buffer.
    // Everything from node onwards is left out, including the nodes after it.
    size_t prefix_len = (size_t)((const UINT8 *)node - (const UINT8 *)path);
    // Without a replacement the length is 0, so the second copy loop never reads the NULL source.
    size_t replacement_len = replacement ? device_path_node_length(replacement) : 0;
    size_t total = prefix_len + replacement_len + DEVICE_PATH_HEADER_SIZE;

    UINT8 *out = (UINT8 *)xmalloc(total);
    const UINT8 *src = (const UINT8 *)path;
    for (size_t i = 0; i < prefix_len; i++) out[i] = src[i];
    src = (const UINT8 *)replacement;
    for (size_t i = 0; i < replacement_len; i++) out[prefix_len + i] = src[i];

    EFI_DEVICE_PATH_PROTOCOL *end = (EFI_DEVICE_PATH_PROTOCOL *)(out + prefix_len + replacement_len);
    end->Type = END_DEVICE_PATH_TYPE;
    end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    device_path_set_node_length(end, DEVICE_PATH_HEADER_SIZE);
    return (EFI_DEVICE_PATH_PROTOCOL *)out;
}

EFI_STATUS make_file_device_path(EFI_HANDLE device, const CHAR16 *file, EFI_DEVICE_PATH_PROTOCOL **ret_dp) {
    stub_assert(file);
    stub_assert(ret_dp);

    EFI_DEVICE_PATH_PROTOCOL *device_path = NULL;
    EFI_STATUS err = handle_protocol(device, &device_path);
    if (err != EFI_SUCCESS) return err;
    if (!device_path) return EFI_INVALID_PARAMETER;

    const EFI_DEVICE_PATH_PROTOCOL *end = device_path;
    while (!device_path_is_end(end)) {
        end = device_path_next_node(end);
        // A node too short to step over means that no end node can be reached.
        if (!end) return EFI_INVALID_PARAMETER;
    }
    size_t device_part = (size_t)((const UINT8 *)end - (const UINT8 *)device_path);

    // The name is stored with its NUL: a.efi takes 4 + 6 * 2 = 16 bytes.
    size_t node_size = DEVICE_PATH_HEADER_SIZE + (str16_len(file) + 1) * sizeof(CHAR16);
    // The header holds the length in 16 bits, which allows names of at most 32764 units before the
    // NUL. All failing returns come before the allocation, so none has memory to release.
    if (node_size > UINT16_MAX) return EFI_INVALID_PARAMETER;

    UINT8 *out = (UINT8 *)xmalloc(device_part + node_size + DEVICE_PATH_HEADER_SIZE);
    __builtin_memcpy(out, device_path, device_part);

    EFI_DEVICE_PATH_PROTOCOL *node = (EFI_DEVICE_PATH_PROTOCOL *)(out + device_part);
    node->Type = MEDIA_DEVICE_PATH;
    node->SubType = MEDIA_FILEPATH_DP;
    device_path_set_node_length(node, (UINT16)node_size);
    __builtin_memcpy((UINT8 *)node + DEVICE_PATH_HEADER_SIZE, file, node_size - DEVICE_PATH_HEADER_SIZE);

    EFI_DEVICE_PATH_PROTOCOL *end_node = (EFI_DEVICE_PATH_PROTOCOL *)(out + device_part + node_size);
    end_node->Type = END_DEVICE_PATH_TYPE;
    end_node->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    device_path_set_node_length(end_node, DEVICE_PATH_HEADER_SIZE);

    *ret_dp = (EFI_DEVICE_PATH_PROTOCOL *)out;
    return EFI_SUCCESS;
}

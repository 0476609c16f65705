// Device-path-to-text and device-path-from-text protocols. Text form: nodes
// joined by '/', a file-path node as its path, every other node as
// Path(type,subtype,hex data); from-text reads that same form back.
#include <cstdio>
#include <cstring>

#include "fakefw/internal.h"

namespace fakefw {

// Copies the text with its terminator into pool memory, at two bytes per character. The caller
// owns the result and frees it as pool memory.
static CHAR16 *pool_string(const std::u16string &s) {
    auto *out = static_cast<CHAR16 *>(pool_alloc_internal(EfiBootServicesData, (s.size() + 1) * 2));
    memcpy(out, s.c_str(), (s.size() + 1) * 2);
    return out;
}

// Formats one node; its length must be at least the 4 header bytes, as the payload size is length
// minus 4. A PCI node with payload bytes 00 02 becomes Path(1,1,0002).
static std::u16string node_text(const EFI_DEVICE_PATH_PROTOCOL *node) {
    UINT16 length = device_path_node_length(node);
    const UINT8 *data = reinterpret_cast<const UINT8 *>(node) + 4;
    std::u16string out;
    if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_FILEPATH_DP) {
        // Reads little-endian 16-bit units up to the first NUL or the end of the payload. The i +
        // 1 test ignores an odd last byte, and the byte-wise read needs no alignment.
        for (size_t i = 0; i + 1 < (size_t)length - 4; i += 2) {
            char16_t c = (char16_t)(data[i] | data[i + 1] << 8);
            if (!c) break;
            out.push_back(c);
        }
        return out;
    }
    char head[32];
    snprintf(head, sizeof head, "Path(%u,%u,", node->Type, node->SubType);
    out = u16(head);
    static const char digits[] = "0123456789abcdef";
    // Two digits per byte, high half first, which is the order parse_generic reads back.
    for (size_t i = 0; i < (size_t)length - 4; i++) {
        out.push_back((char16_t)digits[data[i] >> 4]);
        out.push_back((char16_t)digits[data[i] & 15]);
    }
    out.push_back(u')');
    return out;
}

static CHAR16 *EFIAPI node_to_text(const EFI_DEVICE_PATH_PROTOCOL *node, BOOLEAN, BOOLEAN) {
    if (!enter_boot_service("DevicePathToText.ConvertDeviceNodeToText") || !node) return nullptr;
    return pool_string(node_text(node));
}

static CHAR16 *EFIAPI path_to_text(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN, BOOLEAN) {
    if (!enter_boot_service("DevicePathToText.ConvertDevicePathToText") || !path) return nullptr;
    std::u16string out;
    for (const UINT8 *p = reinterpret_cast<const UINT8 *>(path);;) {
        auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p);
        // A length below 4 could not cover the header and might stop p from advancing, so the walk
        // ends there as it does at the final end node.
        if (device_path_is_end(node) || device_path_node_length(node) < 4) break;
        // An end node that does not end the whole path separates two instances and is written as a
        // comma; the test below then leaves out the slash after it.
        if (node->Type == END_DEVICE_PATH_TYPE) {
            out.push_back(u',');
        } else {
            if (!out.empty() && out.back() != u',') out.push_back(u'/');
            out += node_text(node);
        }
        p += device_path_node_length(node);
    }
    return pool_string(out);
}

// Returns -1 for a character that is not a hex digit, which parse_generic uses to reject the text.
static int hex_value(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// "Path(t,s,hex)" into path; false when the text is not in that form.
static bool parse_generic(std::u16string_view text, DevicePath &path) {
    // Nine characters is the length of Path(1,1), so this is a cheap first filter; the scan below
    // still demands the second comma.
    if (text.size() < 9 || text.substr(0, 5) != u"Path(" || text.back() != u')') return false;
    // Drops the five characters of the prefix and the closing parenthesis: Path(1,1,0002) leaves
    // 1,1,0002.
    std::string inner = narrow(text.substr(5, text.size() - 6));
    unsigned type = 0, sub_type = 0;
    int consumed = 0;
    // %n is not counted in sscanf's result and is stored only if the second comma matched, so
    // consumed staying 0 reveals a missing comma. For 1,1,0002 it is 4, where the hex digits
    // start.
    if (sscanf(inner.c_str(), "%u,%u,%n", &type, &sub_type, &consumed) != 2 || consumed == 0) return false;
    std::string hex = inner.substr(consumed);
    if (hex.size() % 2) return false;
    Bytes data;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hex_value((char16_t)hex[i]), lo = hex_value((char16_t)hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        data.push_back((UINT8)(hi << 4 | lo));
    }
    // The node is added only after the whole text has parsed, so a false result leaves path
    // unchanged and callers can fall back to a file-path node.
    path.node((UINT8)type, (UINT8)sub_type, data.data(), data.size());
    return true;
}

// Copies the path including its end node into pool memory, so the result outlives the local
// DevicePath.
static EFI_DEVICE_PATH_PROTOCOL *pool_path(const DevicePath &path) {
    auto *out = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(pool_alloc_internal(EfiBootServicesData, path.size()));
    memcpy(out, path.get(), path.size());
    return out;
}

static EFI_DEVICE_PATH_PROTOCOL *EFIAPI text_to_path(const CHAR16 *text) {
    if (!enter_boot_service("DevicePathFromText.ConvertTextToDevicePath") || !text) return nullptr;
    std::u16string_view rest(text);
    DevicePath path;
    while (!rest.empty()) {
        size_t slash = rest.find(u'/');
        std::u16string_view part = rest.substr(0, slash);
        // A part that is not in the generic form becomes a file-path node: Path(1,1,0002)/boot
        // gives a PCI node followed by the path boot.
        if (!parse_generic(part, path)) path.file_path(part);
        // Without this exit the npos + 1 below would wrap to 0 and the loop would not advance.
        if (slash == std::u16string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return pool_path(path);
}

static EFI_DEVICE_PATH_PROTOCOL *EFIAPI text_to_node(const CHAR16 *text) {
    if (!enter_boot_service("DevicePathFromText.ConvertTextToDeviceNode") || !text) return nullptr;
    DevicePath path;
    // Slashes are not split here, so a text such as a/b stays within a single file-path node.
    if (!parse_generic(text, path)) path.file_path(text);
    return pool_path(path);
}

void FakeFirmware::install_device_path_text() {
    state->to_text.ConvertDeviceNodeToText = node_to_text;
    state->to_text.ConvertDevicePathToText = path_to_text;
    state->from_text.ConvertTextToDeviceNode = text_to_node;
    state->from_text.ConvertTextToDevicePath = text_to_path;
    // Both protocols go on one handle: the first call returns it and the second adds to it.
    EFI_HANDLE handle = install_protocol(nullptr, EFI_DEVICE_PATH_TO_TEXT_PROTOCOL_GUID, &state->to_text);
    install_protocol(handle, EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &state->from_text);
}

}  // namespace fakefw

// The loaded image's LoadOptions turned into the kernel command line.
#include "boot-services.h"
#include "efi-log.h"
#include "efi-options.h"
#include "loader-protocols.h"
#include "tagged-measurement.h"

bool descriptor_warned;
bool optionaldata_warned;

static uint16_t read_u16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
static uint32_t read_u32(const uint8_t *p) { return (uint32_t)read_u16(p) | (uint32_t)read_u16(p + 2) << 16; }

// Attribute bits that a load option may carry: ACTIVE, FORCE_RECONNECT,
// HIDDEN and the category field.
constexpr uint32_t LOAD_OPTION_KNOWN_ATTRIBUTES = 0x00001f09;

void unwrap_load_option_descriptor(const void **options, uint32_t *size) {
    const uint8_t *bytes = (const uint8_t *)*options;
    uint32_t total = *size;
    if (!bytes || total < 6) return;
    if (read_u32(bytes) & ~LOAD_OPTION_KNOWN_ATTRIBUTES) return;
    uint16_t file_path_list_length = read_u16(bytes + 4);

    // Description: UTF-16 up to and including its NUL.
    uint32_t at = 6;
    for (;;) {
        if (total - at < 2) return;
        uint16_t unit = read_u16(bytes + at);
        at += 2;
        if (!unit) break;
    }

    // FilePathList: whole nodes up to the end of the entire path.
    uint32_t path_start = at;
    for (;;) {
        if (total - at < 4) return;
        uint16_t length = read_u16(bytes + at + 2);
        if (length < 4 || length > total - at) return;
        uint8_t type = bytes[at], sub_type = bytes[at + 1];
        at += length;
        if ((type & 0x7f) == 0x7f && sub_type == 0xff) break;
    }
    if (at - path_start != file_path_list_length) return;

    *options = at < total ? bytes + at : nullptr;
    *size = total - at;
    if (!descriptor_warned) {
        descriptor_warned = true;
        stub_warning("[Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\n");
    }
    if (!optionaldata_warned) {
        optionaldata_warned = true;
        stub_warning("[Firmware Bug]: Using OptionalData as a workaround\n");
    }
}

static bool unit_is_blank(uint16_t unit) { return (unit >= 0x09 && unit <= 0x0d) || unit == 0x20; }

// UTF-8 bytes of the line: up to a NUL or line feed, or cut at the last
// unquoted blank once it would exceed COMMAND_LINE_MAX. Counts exactly what
// the formatter's "%.*ls" emits for the same units.
static uint32_t command_line_length(const char16_t *units, uint32_t count) {
    uint32_t length = 0, cut = 0;
    bool quoted = false;
    for (uint32_t i = 0; i < count; i++) {
        uint16_t unit = units[i];
        if (unit <= 0x7f) {
            if (unit == 0 || unit == '\n') break;
            if (unit == '"')
                quoted = !quoted;
            else if (!quoted && unit_is_blank(unit))
                cut = length;
            length++;
        } else if (unit < 0x800) {
            length += 2;
        } else if (unit >= 0xd800 && unit <= 0xdbff) {
            if (i + 1 == count) break;
            if (units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
                length += 4;
                i++;
            } else {
                length += 3;
            }
        } else {
            length += 3;
        }
        if (length > COMMAND_LINE_MAX) {
            stub_error("Command line is too long: truncated to %d bytes\n", (int)cut);
            return cut;
        }
    }
    return length;
}

uint64_t build_cmdline_from_load_options(void *image) {
    uint32_t size;
    const void *options = loaded_image_load_options(image, &size);
    // The raw bytes as the loader passed them, descriptor and all.
    if (size) record_tagged_measurement((uint64_t)(uintptr_t)options, size, TAGGED_EVENT_LOAD_OPTIONS);

    unwrap_load_option_descriptor(&options, &size);
    uint32_t length = options ? command_line_length((const char16_t *)options, size / 2) : 0;

    char *line = nullptr;
    if (fw_allocate_pool(EfiLoaderData, length + 1, (void **)&line) != EFI_SUCCESS) return 0;
    format_message(line, length + 1, "%.*ls", (int)length, (const char16_t *)options);
    return (uint64_t)(uintptr_t)line;
}

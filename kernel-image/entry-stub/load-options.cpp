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

uint16_t load_option_unit(const void *options, uint32_t index) {
    return read_u16((const uint8_t *)options + 2 * (uint64_t)index);
}

static bool unit_is_blank(uint16_t unit) { return (unit >= 0x09 && unit <= 0x0d) || unit == 0x20; }

constexpr uint32_t REPLACEMENT_CHARACTER = 0xfffd;

// One character of the line: its code point, the units it takes and its
// UTF-8 length; units 0 when the line ends at this unit (a NUL, a line feed,
// or a high surrogate that is the last unit).
struct line_character {
    uint32_t code;
    uint32_t units;
    uint32_t bytes;
};

static line_character character_at(const void *options, uint32_t count, uint32_t i) {
    uint16_t unit = load_option_unit(options, i);
    if (unit == 0 || unit == '\n') return {0, 0, 0};
    if (unit <= 0x7f) return {unit, 1, 1};
    if (unit < 0x800) return {unit, 1, 2};
    if (unit >= 0xd800 && unit <= 0xdbff) {
        if (i + 1 == count) return {0, 0, 0};
        uint16_t next = load_option_unit(options, i + 1);
        if (next >= 0xdc00 && next <= 0xdfff)
            return {0x10000 + ((uint32_t)(unit - 0xd800) << 10) + (next - 0xdc00), 2, 4};
        return {REPLACEMENT_CHARACTER, 1, 3};
    }
    if (unit >= 0xdc00 && unit <= 0xdfff) return {REPLACEMENT_CHARACTER, 1, 3};
    return {unit, 1, 3};
}

// UTF-8 bytes of the line: up to a NUL or line feed, or cut at the last
// unquoted blank once it would exceed COMMAND_LINE_MAX. A surrogate without
// its partner counts as the replacement character it becomes.
static uint32_t command_line_length(const void *options, uint32_t count) {
    uint32_t length = 0, cut = 0;
    bool quoted = false;
    for (uint32_t i = 0; i < count;) {
        line_character c = character_at(options, count, i);
        if (!c.units) break;
        if (c.code == '"')
            quoted = !quoted;
        else if (!quoted && c.code <= 0x7f && unit_is_blank((uint16_t)c.code))
            cut = length;
        length += c.bytes;
        i += c.units;
        if (length > COMMAND_LINE_MAX) {
            stub_error("Command line is too long: truncated to %d bytes\n", (int)cut);
            return cut;
        }
    }
    return length;
}

// Writes the first `length` bytes that command_line_length counted, and a
// NUL. Done here rather than by the formatter's "%.*ls": the options may lie
// at an odd address (after a descriptor unwrap), and the formatter drops a
// lone high surrogate whose three bytes end the counted length.
static void write_command_line(char *line, const void *options, uint32_t count, uint32_t length) {
    uint32_t at = 0;
    for (uint32_t i = 0; at < length;) {
        line_character c = character_at(options, count, i);
        if (!c.units) break;
        i += c.units;
        if (c.bytes == 1) {
            line[at++] = (char)c.code;
            continue;
        }
        uint32_t lead_bits = c.bytes == 2 ? 0xc0 : c.bytes == 3 ? 0xe0 : 0xf0;
        line[at] = (char)(lead_bits | c.code >> (6 * (c.bytes - 1)));
        for (uint32_t k = 1; k < c.bytes; k++)
            line[at + k] = (char)(0x80 | ((c.code >> (6 * (c.bytes - 1 - k))) & 0x3f));
        at += c.bytes;
    }
    line[at] = 0;
}

uint64_t build_cmdline_from_load_options(void *image) {
    uint32_t size;
    const void *options = loaded_image_load_options(image, &size);
    // The raw bytes as the loader passed them, descriptor and all.
    if (size) record_tagged_measurement((uint64_t)(uintptr_t)options, size, TAGGED_EVENT_LOAD_OPTIONS);

    unwrap_load_option_descriptor(&options, &size);
    uint32_t count = options ? size / 2 : 0;
    uint32_t length = command_line_length(options, count);

    char *line = nullptr;
    if (fw_allocate_pool(EfiLoaderData, length + 1, (void **)&line) != EFI_SUCCESS) return 0;
    write_command_line(line, options, count, length);
    return (uint64_t)(uintptr_t)line;
}

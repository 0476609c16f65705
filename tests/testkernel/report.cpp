/*
 * Writes the test kernel's boot report as key=value lines to the sink, starting with values the
 * caller has already collected and going on to the boot parameter page and what it points to.
 * Physical memory is reached through the reader's map callback, and a range that cannot be mapped
 * usually leaves a marker such as "(unmapped)" in the report instead of ending it. Pointers from
 * earlier map calls stay in use while later ranges are mapped, so a reader must keep old mappings
 * valid. Counts and list walks taken from memory are bounded by the constants below.
 */
#include "tests/testkernel/report.h"

#include "fundamental/sha256.h"

namespace {

// Boot parameter page offsets (x86 boot protocol).
constexpr uint32_t BP_SCREEN_INFO = 0x000, BP_ACPI_RSDP_ADDR = 0x070, BP_EXT_RAMDISK_IMAGE = 0x0c0,
                   BP_EXT_RAMDISK_SIZE = 0x0c4, BP_EXT_CMD_LINE_PTR = 0x0c8, BP_CC_BLOB_ADDRESS = 0x13c,
                   BP_EDID_INFO = 0x140, BP_EFI_INFO = 0x1c0, BP_ALT_MEM_K = 0x1e0, BP_E820_ENTRIES = 0x1e8,
                   BP_SECURE_BOOT = 0x1ec, BP_SETUP_HEADER = 0x1f1, SETUP_HEADER_LENGTH = 0x7b,
                   BP_TYPE_OF_LOADER = 0x210, BP_LOADFLAGS = 0x211, BP_RAMDISK_IMAGE = 0x218, BP_RAMDISK_SIZE = 0x21c,
                   BP_CMD_LINE_PTR = 0x228, BP_XLOADFLAGS = 0x236, BP_SETUP_DATA = 0x250, BP_E820_TABLE = 0x2d0;
// The entry count in the page is one byte and can say 255, so it is capped. 128 entries of 20
// bytes from 0x2d0 end at 0xcd0, inside the 4096 bytes mapped for the page.
constexpr uint32_t E820_MAX = 128, E820_ENTRY_SIZE = 20;
constexpr uint32_t SETUP_E820_EXT = 1;
// The node limit also ends a setup_data list that links back to itself.
constexpr uint32_t MAX_SETUP_NODES = 64, MAX_CONFIG_TABLES = 256, MAX_MEMORY_DESCRIPTORS = 1024;
constexpr uint64_t COMMAND_LINE_LIMIT = 65536;
constexpr uint64_t TABLE_HASH_LIMIT = 256ull << 20;
constexpr uint64_t HASH_CHUNK = 1ull << 20;

// ---- output ----------------------------------------------------------------

size_t text_length(const char *text) {
    size_t n = 0;
    while (text[n]) n++;
    return n;
}

void put(const report_sink &sink, const char *text) { sink.write(sink.context, text, text_length(text)); }

void put_char(const report_sink &sink, char c) { sink.write(sink.context, &c, 1); }

const char HEX_DIGITS[] = "0123456789abcdef";

// Digits fill the buffer from its end, so they come out in reading order with no leading zeros:
// 0x2d0 stores '0', 'd', '2', then 'x' and '0', and five characters are written. The do-while
// gives zero one digit, "0x0". Sixteen digits and the prefix need 18 of the 19 bytes.
void put_hex(const report_sink &sink, uint64_t value) {
    char text[19];
    size_t at = sizeof(text);
    do {
        text[--at] = HEX_DIGITS[value & 0xf];
        value >>= 4;
    } while (value);
    text[--at] = 'x';
    text[--at] = '0';
    sink.write(sink.context, text + at, sizeof(text) - at);
}

// Built from the end like put_hex; ten characters hold the largest 32-bit value, 4294967295.
void put_decimal(const report_sink &sink, uint32_t value) {
    char text[10];
    size_t at = sizeof(text);
    do {
        text[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    sink.write(sink.context, text + at, sizeof(text) - at);
}

// Two digits per byte in memory order, with no prefix or separator, so the text is exactly twice
// as long as the data.
void put_hex_bytes(const report_sink &sink, const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
        put_char(sink, HEX_DIGITS[bytes[i] >> 4]);
        put_char(sink, HEX_DIGITS[bytes[i] & 0xf]);
    }
}

// Keeps arbitrary bytes on one report line and reversible: a newline becomes \x0a, and a backslash
// itself becomes \x5c so that it cannot be mistaken for the start of an escape.
void put_escaped(const report_sink &sink, const uint8_t *bytes, size_t length) {
    for (size_t i = 0; i < length; i++) {
        uint8_t c = bytes[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            put_char(sink, (char)c);
        } else {
            put(sink, "\\x");
            put_hex_bytes(sink, &c, 1);
        }
    }
}

void put_key(const report_sink &sink, const char *key) {
    put(sink, key);
    put_char(sink, '=');
}

void put_indexed_key(const report_sink &sink, const char *prefix, uint32_t index) {
    put(sink, prefix);
    put_decimal(sink, index);
    put_char(sink, '=');
}

void line_hex(const report_sink &sink, const char *key, uint64_t value) {
    put_key(sink, key);
    put_hex(sink, value);
    put_char(sink, '\n');
}

void line_text(const report_sink &sink, const char *key, const char *value) {
    put_key(sink, key);
    put(sink, value);
    put_char(sink, '\n');
}

// Commas go only between values, and no newline follows, so that callers can append a hash or more
// fields to the same line.
void put_list_hex(const report_sink &sink, const uint64_t *values, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (i) put_char(sink, ',');
        put_hex(sink, values[i]);
    }
}

// ---- input -----------------------------------------------------------------

const uint8_t *map_bytes(const physical_reader &memory, uint64_t address, uint64_t length) {
    // Address zero counts as absent, so callers need a single null test for both a missing pointer
    // and a range that cannot be mapped.
    if (!address) return nullptr;
    return static_cast<const uint8_t *>(memory.map(memory.context, address, length));
}

uint8_t u8_at(const uint8_t *p, uint32_t offset) { return p[offset]; }
uint16_t u16_at(const uint8_t *p, uint32_t offset) {
    uint16_t v;
    // The copy allows any alignment, which the helpers below rely on as well: the second e820
    // entry starts at 0x2e4, so its 64-bit fields are not 8-byte aligned.
    __builtin_memcpy(&v, p + offset, 2);
    return v;
}
uint32_t u32_at(const uint8_t *p, uint32_t offset) {
    uint32_t v;
    __builtin_memcpy(&v, p + offset, 4);
    return v;
}
uint64_t u64_at(const uint8_t *p, uint32_t offset) {
    uint64_t v;
    __builtin_memcpy(&v, p + offset, 8);
    return v;
}
// Assembled byte by byte because devicetree headers are big-endian: the bytes d0 0d fe ed give
// 0xd00dfeed.
uint32_t be32_at(const uint8_t *p, uint32_t offset) {
    return (uint32_t)p[offset] << 24 | (uint32_t)p[offset + 1] << 16 | (uint32_t)p[offset + 2] << 8 | p[offset + 3];
}

// SHA-256 of a physical range, read in chunks; false when a chunk cannot be read.
bool hash_range(const physical_reader &memory, uint64_t address, uint64_t length, uint8_t digest[SHA256_DIGEST_SIZE]) {
    sha256_ctx ctx;
    sha256_init_ctx(&ctx);
    // A zero length skips the loop without mapping anything and yields the digest of the empty
    // message.
    while (length) {
        // 2.5 MiB is read as 1 MiB, 1 MiB and 0.5 MiB, and a chunk is mapped just before it is
        // hashed.
        uint64_t chunk = length < HASH_CHUNK ? length : HASH_CHUNK;
        const uint8_t *bytes = map_bytes(memory, address, chunk);
        // The digest is left unwritten here, so a caller may use it only after a true result.
        if (!bytes) return false;
        sha256_process_bytes(bytes, chunk, &ctx);
        address += chunk;
        length -= chunk;
    }
    sha256_final_digest(&ctx, digest);
    return true;
}

void put_hash(const report_sink &sink, const physical_reader &memory, uint64_t address, uint64_t length) {
    uint8_t digest[SHA256_DIGEST_SIZE];
    // The length comes from memory, so an oversized one is refused before anything is mapped; it
    // prints the same marker as a failed mapping. The order of the tests ensures that the digest
    // is printed only after hash_range has filled it.
    if (length > TABLE_HASH_LIMIT || (length && !address) || !hash_range(memory, address, length, digest))
        put(sink, "(unmapped)");
    else
        put_hex_bytes(sink, digest, sizeof(digest));
}

// ---- e820 RAM -----------------------------------------------------------------

// The end of the RAM entry (type 1) that holds `address`, from the page's
// e820 table and its extension nodes; 0 when none does.
uint64_t e820_ram_end_at(const uint8_t *bp, const physical_reader &memory, uint64_t address) {
    // Raises *end to the end of this entry when it is RAM and holds the address. With overlapping
    // entries the farthest end wins, whatever their order.
    auto check = [address](const uint8_t *entry, uint64_t *end) {
        uint64_t start = u64_at(entry, 0), size = u64_at(entry, 8);
        // Comparing the distance from the start with the size avoids an overflowing sum. For start
        // 0x100000 and size 0x100000, address 0x180000 is inside (0x80000 < 0x100000), while
        // 0x200000 is already outside.
        if (u32_at(entry, 16) != 1 || address < start || address - start >= size) return;
        // An entry whose end would wrap past 64 bits is taken to reach the top of the address
        // space.
        uint64_t entry_end = start + size < start ? ~0ull : start + size;
        if (entry_end > *end) *end = entry_end;
    };
    uint64_t end = 0;
    uint32_t count = u8_at(bp, BP_E820_ENTRIES);
    for (uint32_t i = 0; i < count && i < E820_MAX; i++) check(bp + BP_E820_TABLE + i * E820_ENTRY_SIZE, &end);
    uint64_t node = u64_at(bp, BP_SETUP_DATA);
    // Nodes of other types are passed over, and an extension whose entries cannot be mapped is
    // skipped while the walk goes on. An unreadable header ends the walk, since the next link is
    // in it.
    for (uint32_t n = 0; node && n < MAX_SETUP_NODES; n++) {
        const uint8_t *header = map_bytes(memory, node, 16);
        if (!header) break;
        uint32_t length = u32_at(header, 12);
        const uint8_t *entries = u32_at(header, 8) == SETUP_E820_EXT ? map_bytes(memory, node + 16, length) : nullptr;
        // The division drops an incomplete last entry: 50 bytes hold two entries.
        for (uint32_t i = 0; entries && i < length / E820_ENTRY_SIZE; i++)
            check(entries + (uint64_t)i * E820_ENTRY_SIZE, &end);
        node = u64_at(header, 0);
    }
    return end;
}

// Whether [address, address + length) lies in e820 RAM (entries may join).
// A range a loader made up (a size read from other bytes, say) would have
// the kernel map and hash gigabytes that are not there.
bool in_e820_ram(const uint8_t *bp, const physical_reader &memory, uint64_t address, uint64_t length) {
    // A range that wraps around the address space is rejected; otherwise its end would compare
    // below its start and the loop would stop too early.
    if (address + length < address) return false;
    uint64_t end = address + length;
    // Each step jumps to the end of the RAM entry that holds the current address. With RAM at 1-2
    // MiB and 2-3 MiB, the range 1.5-2.5 MiB moves to 2 MiB, then to 3 MiB, and passes; a gap
    // between the entries would make the second lookup return 0. The body runs once even for
    // length zero, so the start must always be in RAM.
    do {
        uint64_t ram_end = e820_ram_end_at(bp, memory, address);
        if (!ram_end) return false;
        address = ram_end;
    } while (address < end);
    return true;
}

// ---- sections of the report ---------------------------------------------------

void report_command_line(const report_sink &sink, const physical_reader &memory, const uint8_t *bp, uint64_t address) {
    put_key(sink, "cmdline");
    if (!address) {
        put(sink, "(none)\n");
        return;
    }
    // Only the first byte can be checked, because the length is unknown until the terminator is
    // found.
    if (!in_e820_ram(bp, memory, address, 1)) {
        put(sink, "(outside-ram)\n");
        return;
    }
    // Read in small pieces: the line may end just before memory that cannot be mapped.
    constexpr uint64_t PIECE = 256;
    for (uint64_t offset = 0; offset < COMMAND_LINE_LIMIT; offset += PIECE) {
        const uint8_t *piece = map_bytes(memory, address + offset, PIECE);
        // The marker follows whatever text was already printed from earlier pieces.
        if (!piece) {
            put(sink, "(unmapped)");
            break;
        }
        size_t n = 0;
        while (n < PIECE && piece[n]) n++;
        put_escaped(sink, piece, n);
        // A short piece means that the terminator was found. A line of exactly 256 characters
        // needs a second piece, which ends at n = 0. Without a terminator, output stops after
        // 65536 bytes.
        if (n < PIECE) break;
    }
    put_char(sink, '\n');
}

void report_e820_entry(const report_sink &sink, const uint8_t *entry) {
    uint64_t values[3] = {u64_at(entry, 0), u64_at(entry, 8), u32_at(entry, 16)};
    put_list_hex(sink, values, 3);
    put_char(sink, '\n');
}

// Follows the linked list by physical address. A node has a 16-byte header (next, type, length)
// with its payload right behind it; the payload is hashed, and e820 extensions are also listed
// entry by entry.
void report_setup_data(const report_sink &sink, const physical_reader &memory, uint64_t node) {
    uint32_t count = 0;
    while (node && count < MAX_SETUP_NODES) {
        // The node is counted before its header is mapped, so the final count includes one that
        // turns out unreadable. A list cut off by the limit reports 0x40.
        uint32_t index = count++;
        put_indexed_key(sink, "setup_data.", index);
        const uint8_t *header = map_bytes(memory, node, 16);
        if (!header) {
            put_hex(sink, node);
            put(sink, ",(unmapped)\n");
            break;
        }
        uint64_t next = u64_at(header, 0);
        uint32_t type = u32_at(header, 8), length = u32_at(header, 12);
        uint64_t values[3] = {node, type, length};
        put_list_hex(sink, values, 3);
        put_char(sink, ',');
        put_hash(sink, memory, node + 16, length);
        put_char(sink, '\n');
        const uint8_t *entries = type == SETUP_E820_EXT ? map_bytes(memory, node + 16, length) : nullptr;
        for (uint32_t i = 0; entries && i < length / E820_ENTRY_SIZE; i++) {
            put(sink, "setup_data.");
            put_decimal(sink, index);
            put_indexed_key(sink, ".e820.", i);
            report_e820_entry(sink, entries + (uint64_t)i * E820_ENTRY_SIZE);
        }
        node = next;
    }
    line_hex(sink, "setup_data_count", count);
}

// The firmware memory map that efi_info names: type, start, pages, attribute.
void report_efi_memory_map(const report_sink &sink, const physical_reader &memory, const uint8_t *efi_info) {
    // The map address is split, with its low half at 0x10 and its high half at 0x1c.
    uint64_t map = u32_at(efi_info, 0x10) | (uint64_t)u32_at(efi_info, 0x1c) << 32;
    uint32_t size = u32_at(efi_info, 0x14), descriptor = u32_at(efi_info, 0x8);
    // The last field read is 8 bytes at 0x20, so a descriptor needs at least 0x28 bytes. This test
    // also keeps zero out of the division below.
    if (!map || descriptor < 0x28) return;
    uint32_t count = size / descriptor;
    if (count > MAX_MEMORY_DESCRIPTORS) count = MAX_MEMORY_DESCRIPTORS;
    const uint8_t *entries = map_bytes(memory, map, (uint64_t)count * descriptor);
    if (!entries) {
        line_text(sink, "efi_memmap", "(unmapped)");
        return;
    }
    for (uint32_t i = 0; i < count; i++) {
        // Steps by the descriptor size that efi_info gives, which may be larger than the fields
        // read here: with 48-byte descriptors, entry 2 starts at byte 96.
        const uint8_t *d = entries + (uint64_t)i * descriptor;
        uint64_t values[4] = {u32_at(d, 0), u64_at(d, 8), u64_at(d, 0x18), u64_at(d, 0x20)};
        put_indexed_key(sink, "efi_memmap.", i);
        put_list_hex(sink, values, 4);
        put_char(sink, '\n');
    }
}

// The registry form a-b-c-d-e of a GUID stored in UEFI byte order.
void put_guid(const report_sink &sink, const uint8_t *g) {
    // The first three GUID fields are stored little-endian and are reversed for printing, while
    // the last eight bytes keep their order: stored bytes 27 e4 68 55 print as 5568e427.
    static const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) put_char(sink, '-');
        put_hex_bytes(sink, &g[order[i]], 1);
    }
}

// The last argument holds the final eight bytes in printed order, highest byte first: 0xac74...
// expects 0xac at offset 8 and 0x74 at offset 9.
bool guid_is(const uint8_t *g, uint32_t d1, uint16_t d2, uint16_t d3, uint64_t d4_big_endian) {
    if (u32_at(g, 0) != d1 || u16_at(g, 4) != d2 || u16_at(g, 6) != d3) return false;
    for (int i = 0; i < 8; i++)
        if (g[8 + i] != (uint8_t)(d4_big_endian >> (56 - 8 * i))) return false;
    return true;
}

// Prints details for the GUIDs it recognises and nothing for others. A branch that runs to its end
// leaves its last line open for the newline at the bottom; a branch that returns early must write
// its own newline.
void report_known_table(const report_sink &sink, const physical_reader &memory, const uint8_t *guid, uint64_t table) {
    if (guid_is(guid, 0x5568e427, 0x68fc, 0x4f3d, 0xac74ca555231cc68ull)) {
        put_key(sink, "initrd_table");
        const uint8_t *t = map_bytes(memory, table, 16);
        if (!t) {
            put(sink, "(unmapped)\n");
            return;
        }
        uint64_t values[2] = {u64_at(t, 0), u64_at(t, 8)};
        put_list_hex(sink, values, 2);
    } else if (guid_is(guid, 0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81e58aadf180f57bull)) {
        put_key(sink, "random_seed_table");
        const uint8_t *t = map_bytes(memory, table, 4);
        if (!t) {
            put(sink, "(unmapped)\n");
            return;
        }
        uint32_t size = u32_at(t, 0);
        put_hex(sink, size);
        put_char(sink, ',');
        put_hash(sink, memory, table + 4, size);
        // Closes the size and hash line here, because this table produces a second line that the
        // shared newline will end.
        put_char(sink, '\n');
        // The seed itself: the tests check which bytes went where.
        put_key(sink, "random_seed");
        // A seed longer than RANDOM_SEED_DUMP is not dumped and shows as "(unmapped)", even when
        // the hash above was printed.
        const uint8_t *seed = size <= RANDOM_SEED_DUMP ? map_bytes(memory, table + 4, size) : nullptr;
        if (seed)
            put_hex_bytes(sink, seed, size);
        else
            put(sink, "(unmapped)");
    } else if (guid_is(guid, 0xd5d1de3c, 0x105c, 0x44f9, 0x9ea9bcef98120031ull)) {
        put_key(sink, "unaccepted_table");
        const uint8_t *t = map_bytes(memory, table, 24);
        if (!t) {
            put(sink, "(unmapped)\n");
            return;
        }
        uint64_t values[4] = {u32_at(t, 0), u32_at(t, 4), u64_at(t, 8), u64_at(t, 16)};
        put_list_hex(sink, values, 4);
        put_char(sink, ',');
        // The field at offset 16 is used as the byte length of the data that starts right after
        // the 24-byte header.
        put_hash(sink, memory, table + 24, values[3]);
    } else if (guid_is(guid, 0x800f683f, 0xd08b, 0x423a, 0xa293965c3c6fe2b4ull)) {
        put_key(sink, "boot_memmap_table");
        const uint8_t *t = map_bytes(memory, table, 40);
        if (!t) {
            put(sink, "(unmapped)\n");
            return;
        }
        // The third field is 32 bits wide and the next one starts at 24, so the four bytes at
        // offset 20 are skipped.
        uint64_t values[5] = {u64_at(t, 0), u64_at(t, 8), u32_at(t, 16), u64_at(t, 24), u64_at(t, 32)};
        put_list_hex(sink, values, 5);
    } else if (guid_is(guid, 0xb7799cb0, 0xeca2, 0x4943, 0x96671fae07b747faull)) {
        put_key(sink, "measurement_log_table");
        const uint8_t *t = map_bytes(memory, table, 9);
        if (!t) {
            put(sink, "(unmapped)\n");
            return;
        }
        uint64_t values[3] = {u32_at(t, 0), u32_at(t, 4), u8_at(t, 8)};
        put_list_hex(sink, values, 3);
        put_char(sink, ',');
        // The header is 4 + 4 + 1 bytes without padding, so the log starts at the odd offset 9.
        // The first field is its length.
        put_hash(sink, memory, table + 9, values[0]);
        put_char(sink, '\n');
        put_key(sink, "measurement_log");
        const uint8_t *log = map_bytes(memory, table + 9, values[0]);
        if (log)
            put_hex_bytes(sink, log, values[0]);
        else
            put(sink, "(unmapped)");
    } else if (guid_is(guid, 0x1e2ed096, 0x30e2, 0x4254, 0xbd89863bbef82325ull)) {
        put_key(sink, "tcg2_final_events");
        // Dumps a fixed number of bytes from the start of the table without interpreting its
        // header.
        const uint8_t *t = map_bytes(memory, table, FINAL_EVENTS_DUMP);
        if (t)
            put_hex_bytes(sink, t, FINAL_EVENTS_DUMP);
        else
            put(sink, "(unmapped)");
    } else if (guid_is(guid, 0xb1b621d5, 0xf19c, 0x41a5, 0x830bd9152c69aae0ull)) {
        put_key(sink, "devicetree_table");
        const uint8_t *t = map_bytes(memory, table, 8);
        if (!t) {
            put(sink, "(unmapped)\n");
            return;
        }
        // The magic is checked before the size field behind it is used.
        if (be32_at(t, 0) != 0xd00dfeed) {
            put(sink, "bad-magic\n");
            return;
        }
        uint32_t size = be32_at(t, 4);
        put_hex(sink, size);
        put_char(sink, ',');
        // The hash starts at the table itself, since a devicetree's total size includes its
        // header; the other tables are hashed from behind theirs.
        put_hash(sink, memory, table, size);
    } else {
        return;
    }
    put_char(sink, '\n');
}

void report_config_tables(const report_sink &sink, const physical_reader &memory, const uint8_t *efi_info) {
    // The four signature characters are read as a little-endian number, so "EL64" (45 4c 36 34)
    // becomes 0x34364c45. It selects the 64-bit or 32-bit layout for all the offsets below; any
    // other value prints no table lines.
    uint32_t signature = u32_at(efi_info, 0);
    bool wide;
    if (signature == 0x34364c45)  // "EL64"
        wide = true;
    else if (signature == 0x32334c45)  // "EL32"
        wide = false;
    else
        return;
    uint64_t systab = u32_at(efi_info, 4) | (uint64_t)u32_at(efi_info, 0x18) << 32;
    // Maps just as far as the last field used: the table pointer ends at 0x70 + 8 in the 64-bit
    // layout and at 0x44 + 4 in the 32-bit one.
    const uint8_t *st = map_bytes(memory, systab, wide ? 0x78 : 0x48);
    // A system table with the wrong signature is reported like one that cannot be mapped, and its
    // count and pointer are not used.
    if (!st || u64_at(st, 0) != 0x5453595320494249ull) {  // "IBI SYST"
        line_text(sink, "config_table_count", "(unmapped)");
        return;
    }
    uint64_t count = wide ? u64_at(st, 0x68) : u32_at(st, 0x40);
    uint64_t tables = wide ? u64_at(st, 0x70) : u32_at(st, 0x44);
    // An entry is a 16-byte GUID followed by an 8-byte or 4-byte pointer.
    uint32_t entry_size = wide ? 24 : 20;
    line_hex(sink, "config_table_count", count);
    // The line above shows the count as found; only the number of entries listed is capped.
    if (count > MAX_CONFIG_TABLES) count = MAX_CONFIG_TABLES;
    const uint8_t *entries = map_bytes(memory, tables, count * entry_size);
    if (!entries) return;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *entry = entries + (uint64_t)i * entry_size;
        uint64_t table = wide ? u64_at(entry, 16) : u32_at(entry, 16);
        put_indexed_key(sink, "config_table.", i);
        put_guid(sink, entry);
        put_char(sink, ',');
        put_hex(sink, table);
        put_char(sink, '\n');
    }
    // A second pass, so that the config_table lines stay together and the details of known tables
    // follow them.
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *entry = entries + (uint64_t)i * entry_size;
        report_known_table(sink, memory, entry, wide ? u64_at(entry, 16) : u32_at(entry, 16));
    }
}

}  // namespace

// Both ways out write the end line, so a report without it was cut short.
void write_report(const kernel_self &self, const physical_reader &memory, const report_sink &sink) {
    put(sink, "testkernel-report-begin\n");
    line_hex(sink, "phys_base", self.phys_base);
    line_hex(sink, "va_base", self.va_base);
    // The unsigned difference is how far the loader moved the kernel from its link address; a move
    // downwards shows as a value wrapped modulo 2^64.
    uint64_t delta64 = self.reloc64_value - KERNEL_LINK_VIRTUAL;
    // The 32-bit field is sign-extended as the instruction holding it would do: 0x81000000 becomes
    // 0xffffffff81000000. Without that step the two deltas could not be compared for addresses in
    // the upper half.
    uint64_t delta32 = (uint64_t)(int64_t)(int32_t)self.reloc32_value - KERNEL_LINK_VIRTUAL;
    line_hex(sink, "delta64", delta64);
    line_hex(sink, "delta32", delta32);
    line_hex(sink, "delta_agree", delta64 == delta32);
    line_hex(sink, "la57", self.la57);
    line_hex(sink, "boot_params", self.boot_params);
    // State 1 prints the digest and state 2 the reason for the failure; any other state prints no
    // line at all.
    if (self.pcr9_state == 1) {
        put_key(sink, "pcr9_sha256");
        put_hex_bytes(sink, self.pcr9_sha256, sizeof(self.pcr9_sha256));
        put_char(sink, '\n');
    } else if (self.pcr9_state == 2) {
        put_key(sink, "pcr9_sha256");
        put(sink, "(error:");
        put(sink, self.pcr9_failure ? self.pcr9_failure : "?");
        put(sink, ")\n");
    }
    // The bank is printed completely or not at all, depending on pcrs_read.
    for (uint32_t pcr = 0; pcr < 16 && self.pcrs_read; pcr++) {
        put_indexed_key(sink, "pcr_sha256.", pcr);
        put_hex_bytes(sink, self.pcr_sha256[pcr], 32);
        put_char(sink, '\n');
    }

    // Maps the whole page once; the fixed offsets used below all lie within these 4096 bytes.
    const uint8_t *bp = map_bytes(memory, self.boot_params, 4096);
    if (!bp) {
        line_text(sink, "boot_params_page", "(unmapped)");
        put(sink, "testkernel-report-end\n");
        return;
    }
    line_hex(sink, "type_of_loader", u8_at(bp, BP_TYPE_OF_LOADER));
    line_hex(sink, "loadflags", u8_at(bp, BP_LOADFLAGS));
    line_hex(sink, "xloadflags", u16_at(bp, BP_XLOADFLAGS));

    // The page keeps the upper halves of these addresses in separate fields: low 0x20000000 with
    // high 0x1 gives 0x120000000. The cast must come before the shift, as a 32-bit value cannot be
    // shifted by 32.
    uint64_t cmdline = u32_at(bp, BP_CMD_LINE_PTR) | (uint64_t)u32_at(bp, BP_EXT_CMD_LINE_PTR) << 32;
    line_hex(sink, "cmd_line_ptr", cmdline);
    report_command_line(sink, memory, bp, cmdline);

    uint64_t ramdisk = u32_at(bp, BP_RAMDISK_IMAGE) | (uint64_t)u32_at(bp, BP_EXT_RAMDISK_IMAGE) << 32;
    uint64_t ramdisk_size = u32_at(bp, BP_RAMDISK_SIZE) | (uint64_t)u32_at(bp, BP_EXT_RAMDISK_SIZE) << 32;
    line_hex(sink, "ramdisk_image", ramdisk);
    line_hex(sink, "ramdisk_size", ramdisk_size);
    put_key(sink, "initrd_sha256");
    uint8_t digest[SHA256_DIGEST_SIZE];
    // The RAM check comes before hashing because hashing maps the range. TABLE_HASH_LIMIT does not
    // apply here, so a large initrd is still hashed in full.
    if (!ramdisk || !ramdisk_size)
        put(sink, "(none)");
    else if (!in_e820_ram(bp, memory, ramdisk, ramdisk_size))
        put(sink, "(outside-ram)");
    else if (hash_range(memory, ramdisk, ramdisk_size, digest))
        put_hex_bytes(sink, digest, sizeof(digest));
    else
        put(sink, "(unmapped)");
    put_char(sink, '\n');

    uint32_t e820_count = u8_at(bp, BP_E820_ENTRIES);
    line_hex(sink, "e820_entries", e820_count);
    for (uint32_t i = 0; i < e820_count && i < E820_MAX; i++) {
        put_indexed_key(sink, "e820.", i);
        report_e820_entry(sink, bp + BP_E820_TABLE + i * E820_ENTRY_SIZE);
    }

    const uint8_t *efi = bp + BP_EFI_INFO;
    put_key(sink, "efi_loader_signature");
    // Escaped because the field may hold no text: four zero bytes print as \x00\x00\x00\x00.
    put_escaped(sink, efi, 4);
    put_char(sink, '\n');
    line_hex(sink, "efi_systab", u32_at(efi, 4) | (uint64_t)u32_at(efi, 0x18) << 32);
    line_hex(sink, "efi_memdesc_size", u32_at(efi, 8));
    line_hex(sink, "efi_memdesc_version", u32_at(efi, 0xc));
    line_hex(sink, "efi_memmap", u32_at(efi, 0x10) | (uint64_t)u32_at(efi, 0x1c) << 32);
    line_hex(sink, "efi_memmap_size", u32_at(efi, 0x14));
    report_efi_memory_map(sink, memory, efi);
    line_hex(sink, "alt_mem_k", u32_at(bp, BP_ALT_MEM_K));
    line_hex(sink, "secure_boot", u8_at(bp, BP_SECURE_BOOT));

    uint64_t rsdp = u64_at(bp, BP_ACPI_RSDP_ADDR);
    line_hex(sink, "acpi_rsdp_addr", rsdp);
    put_key(sink, "acpi_rsdp_signature");
    if (!rsdp) {
        put(sink, "(none)");
    } else {
        const uint8_t *signature = map_bytes(memory, rsdp, 8);
        if (!signature)
            put(sink, "(unmapped)");
        else
            put(sink, __builtin_memcmp(signature, "RSD PTR ", 8) == 0 ? "ok" : "bad");
    }
    put_char(sink, '\n');
    // Its bytes, so that the tests check both checksums: the first 20, or
    // the 36 of the extended structure from revision 2 on.
    const uint8_t *rsdp_head = rsdp ? map_bytes(memory, rsdp, 20) : nullptr;
    // When the structure cannot be read, the acpi_rsdp line is left out instead of carrying a
    // marker.
    if (rsdp_head) {
        // The revision is byte 15, within the 20 bytes already mapped. The longer form is mapped
        // separately below, since its 36 bytes may reach past that first range.
        uint32_t rsdp_length = rsdp_head[15] >= 2 ? 36 : 20;
        const uint8_t *rsdp_bytes = map_bytes(memory, rsdp, rsdp_length);
        if (rsdp_bytes) {
            put_key(sink, "acpi_rsdp");
            put_hex_bytes(sink, rsdp_bytes, rsdp_length);
            put_char(sink, '\n');
        }
    }

    line_hex(sink, "cc_blob_address", u32_at(bp, BP_CC_BLOB_ADDRESS));
    put_key(sink, "edid_info");
    put_hex_bytes(sink, bp + BP_EDID_INFO, 0x80);
    put_char(sink, '\n');
    put_key(sink, "screen_info");
    put_hex_bytes(sink, bp + BP_SCREEN_INFO, 0x40);
    put_char(sink, '\n');
    put_key(sink, "setup_header");
    // Dumped raw from 0x1f1 up to, but not including, 0x26c, so it repeats fields printed singly
    // above, such as the loader type at 0x210.
    put_hex_bytes(sink, bp + BP_SETUP_HEADER, SETUP_HEADER_LENGTH);
    put_char(sink, '\n');

    report_setup_data(sink, memory, u64_at(bp, BP_SETUP_DATA));
    report_config_tables(sink, memory, efi);
    put(sink, "testkernel-report-end\n");
}

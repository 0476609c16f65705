#include "acpi.h"

#include "boot-params.h"
#include "cmdline.h"
#include "console.h"
#include "physical-memory.h"

memory_range immovable_ranges[IMMOVABLE_RANGE_CAPACITY];

constexpr int32_t ACPI_OPTION_BUFFER = 10;
constexpr int32_t ACPI_RSDP_OPTION_BUFFER = 19;

// RSDP members.
constexpr uint32_t RSDP_REVISION = 15;
constexpr uint32_t RSDP_RSDT_ADDRESS = 16;
constexpr uint32_t RSDP_XSDT_ADDRESS = 24;
// Every ACPI table starts with a 36-byte header: signature, then the length.
constexpr uint32_t TABLE_HEADER_LENGTH = 36;
constexpr uint32_t TABLE_LENGTH = 4;
// SRAT: the header, 12 reserved bytes, then {type, length, ...} sub-tables.
constexpr uint32_t SRAT_FIRST_SUBTABLE = 48;
constexpr uint8_t SRAT_MEMORY_AFFINITY = 1;
constexpr uint32_t MEMORY_AFFINITY_BASE = 8;
constexpr uint32_t MEMORY_AFFINITY_LENGTH = 16;
constexpr uint32_t MEMORY_AFFINITY_FLAGS = 28;
constexpr uint32_t MEMORY_AFFINITY_SIZE = 32;  // up to the end of the flags
constexpr uint32_t MEMORY_AFFINITY_HOT_PLUGGABLE = 1u << 1;

static uint32_t read_u32(uint64_t address) {
    const uint8_t *p = physical_bytes(address);
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint64_t read_u64(uint64_t address) { return read_u32(address) | (uint64_t)read_u32(address + 4) << 32; }

static bool has_signature(uint64_t table, const char *signature) {
    const uint8_t *p = physical_bytes(table);
    for (int i = 0; i < 4; i++)
        if (p[i] != (uint8_t)signature[i]) return false;
    return true;
}

static bool text_equals(const char *a, const char *b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}

// acpi_rsdp= when it holds a usable number, else what the boot parameter page has.
static uint64_t rsdp_for_srat_search(void) {
    char value[ACPI_RSDP_OPTION_BUFFER];
    int32_t length = find_option_value("acpi_rsdp", value, sizeof(value));
    if (length >= (int32_t)sizeof(value)) {
        report_warning("acpi_rsdp= value too long; ignoring");
    } else if (length >= 0) {
        uint64_t address = 0;
        if (parse_ulong_checked(value, 16, &address) == 0 && address) return address;
    }
    return boot_params_ptr ? boot_params_ptr->acpi_rsdp_addr : 0;
}

// The first table of the root table with the signature "SRAT", or 0.
static uint64_t find_srat(uint64_t rsdp, bool force_rsdt) {
    // Only a revision 2 or later RSDP is long enough to hold an XSDT address.
    uint64_t xsdt = physical_bytes(rsdp)[RSDP_REVISION] > 1 ? read_u64(rsdp + RSDP_XSDT_ADDRESS) : 0;
    bool use_xsdt = !force_rsdt && xsdt;
    uint64_t root = use_xsdt ? xsdt : read_u32(rsdp + RSDP_RSDT_ADDRESS);
    uint32_t entry_size = use_xsdt ? 8 : 4;
    if (!root) return 0;
    uint32_t length = read_u32(root + TABLE_LENGTH);
    if (length < TABLE_HEADER_LENGTH + entry_size) return 0;
    uint32_t entries = (length - TABLE_HEADER_LENGTH) / entry_size;
    for (uint32_t i = 0; i < entries; i++) {
        uint64_t entry = root + TABLE_HEADER_LENGTH + (uint64_t)i * entry_size;
        uint64_t table = use_xsdt ? read_u64(entry) : read_u32(entry);
        if (table && has_signature(table, "SRAT")) return table;
    }
    return 0;
}

int collect_immovable_ranges(void) {
    char acpi[ACPI_OPTION_BUFFER];
    if (find_option_value("acpi", acpi, sizeof(acpi)) < 0) acpi[0] = 0;
    if (text_equals(acpi, "off")) return 0;

    uint64_t rsdp = rsdp_for_srat_search();
    if (!rsdp) return 0;
    uint64_t srat = find_srat(rsdp, text_equals(acpi, "rsdt"));
    if (!srat) return 0;

    uint64_t end = srat + read_u32(srat + TABLE_LENGTH);
    int count = 0;
    for (uint64_t sub = srat + SRAT_FIRST_SUBTABLE; sub + 2 < end;) {
        const uint8_t *header = physical_bytes(sub);
        uint8_t type = header[0], length = header[1];
        if (length == 0) return 0;  // malformed: the whole table is ignored
        if (type == SRAT_MEMORY_AFFINITY) {
            // A memory affinity entry too short for its fields, or running past
            // the table, is malformed too: reading it would leave the table.
            if (length < MEMORY_AFFINITY_SIZE || sub + MEMORY_AFFINITY_SIZE > end) return 0;
            uint64_t size = read_u64(sub + MEMORY_AFFINITY_LENGTH);
            if (!(read_u32(sub + MEMORY_AFFINITY_FLAGS) & MEMORY_AFFINITY_HOT_PLUGGABLE) && size) {
                immovable_ranges[count].start = read_u64(sub + MEMORY_AFFINITY_BASE);
                immovable_ranges[count].size = size;
                count++;
            }
            if (count == IMMOVABLE_RANGE_CAPACITY) return 0;
        }
        sub += length;
    }
    return count;
}

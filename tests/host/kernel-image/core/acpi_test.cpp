// The RSDP search (loader value, EFI configuration tables, EBDA and BIOS
// area) and the SRAT walk for memory that is not hot-pluggable.
#include <vector>

#include "boot-page-fixture.h"
#include "efi/guids.h"
#include "halt-seam.h"
#include "kernel-image/core/acpi.h"
#include "kernel-image/core/firmware-tables.h"

// Checks where locate_rsdp() finds the RSDP and which SRAT entries collect_immovable_ranges()
// reports as fixed memory. The helpers write firmware tables byte by byte, either into host
// vectors or into host_low_memory, the model of low physical memory that 32-bit table pointers can
// reach. A test puts the RSDP address, the EFI fields or a command line in place, calls the core
// and compares the returned address or the filled part of immovable_ranges. Tables are linked by
// raw address, so their storage must outlive the call. The two operators here let the test library
// compare and print ranges.
inline bool operator==(const memory_range &a, const memory_range &b) { return a.start == b.start && a.size == b.size; }
inline void PrintTo(const memory_range &r, std::ostream *os) {
    *os << std::hex << "{0x" << r.start << ", 0x" << r.size << "}";
}

namespace {

// An RSDP at `at`: both checksums right unless told otherwise.
void write_rsdp(uint8_t *at, uint8_t revision, uint32_t rsdt, uint64_t xsdt, bool good20 = true, bool good36 = true) {
    // Both checksum bytes must be zero while the sums are taken.
    std::memset(at, 0, 36);
    std::memcpy(at, "RSD PTR ", 8);
    at[15] = revision;
    put<uint32_t>(at + 16, rsdt);
    put<uint32_t>(at + 20, 36);
    put<uint64_t>(at + 24, xsdt);
    uint8_t sum = 0;
    for (int i = 0; i < 20; i++) sum += at[i];
    // Makes the first 20 bytes add up to 0 modulo 256, or to 1 for a bad sum. With a sum of 0x3c
    // the byte becomes 0xc4.
    at[8] = (uint8_t)(-sum + (good20 ? 0 : 1));
    // The second sum must come after byte 8 is stored, because the 36 bytes include it. That keeps
    // the two faults independent: a wrong 20-byte sum can go with a right 36-byte one.
    sum = 0;
    for (int i = 0; i < 36; i++) sum += at[i];
    at[32] = (uint8_t)(-sum + (good36 ? 0 : 1));
}

// The word at 0x40e is a real-mode segment, so the EBDA starts at 16 times its value: 0x9fc0 means
// 0x9fc00.
void set_ebda_segment(uint16_t segment) { put<uint16_t>(host_low_memory + 0x40e, segment); }

struct BiosScanCase {
    const char *name;
    uint16_t ebda_segment;
    uint64_t rsdp_at;  // 0: none written
    uint8_t revision;
    bool good20, good36;
    uint64_t expected;
};

struct RsdpTest : BootPageTest {};

TEST_F(RsdpTest, BiosMemoryScan) {
    // With the EBDA at 0x9fc00, offset 0x3f0 is the last 16-byte step in its first KiB; offset
    // 0x400 is 0xa0000, outside both areas. Segment 0x40 gives address 0x400 and is refused, while
    // 0x41 gives 0x410 and is scanned. An expected value of 0 means nothing was found.
    const BiosScanCase cases[] = {
        {"revision 0 in the BIOS area", 0, 0xe0040, 0, true, true, 0xe0040},
        {"revision 0 ignores the 36-byte sum", 0, 0xf5a30, 0, true, false, 0xf5a30},
        {"revision 2 with both sums", 0, 0xf0000, 2, true, true, 0xf0000},
        {"revision 2 needs the 36-byte sum", 0, 0xf0000, 2, true, false, 0},
        {"the 20-byte sum counts for every revision", 0, 0xf0000, 0, false, true, 0},
        {"only 16-byte steps are looked at", 0, 0xf0008, 0, true, true, 0},
        {"the last step of the BIOS area", 0, 0xffff0, 0, true, true, 0xffff0},
        {"below the BIOS area", 0, 0xdfff0, 0, true, true, 0},
        {"in the first KiB of the EBDA", 0x9fc0, 0x9fc00 + 0x3f0, 2, true, true, 0x9fc00 + 0x3f0},
        {"past the first KiB of the EBDA", 0x9fc0, 0x9fc00 + 0x400, 2, true, true, 0},
        {"an EBDA segment of 0x40 is not scanned", 0x40, 0x400, 0, true, true, 0},
        {"an EBDA segment of 0x41 is", 0x41, 0x410, 0, true, true, 0x410},
    };
    for (const BiosScanCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the RSDP of the previous case. This also wipes the EBDA segment, so it has to
        // come before that is set.
        std::memset(host_low_memory, 0, sizeof(host_low_memory));
        set_ebda_segment(c.ebda_segment);
        // At 0xffff0 the 36 bytes run up to 0x100014, so the low-memory model has to extend a
        // little past 1 MiB.
        if (c.rsdp_at) write_rsdp(host_low_memory + c.rsdp_at, c.revision, 0x1000, 0x2000, c.good20, c.good36);
        EXPECT_EQ(locate_rsdp(), c.expected);
    }
}

TEST_F(RsdpTest, EbdaComesBeforeTheBiosArea) {
    set_ebda_segment(0x9fc0);
    // Both RSDPs are valid, so the result depends on the order of the search alone.
    write_rsdp(host_low_memory + 0xe0000, 0, 1, 0);
    write_rsdp(host_low_memory + 0x9fc10, 0, 2, 0);
    EXPECT_EQ(locate_rsdp(), 0x9fc10u);
}

TEST_F(RsdpTest, LoaderValueWinsWithoutReadingAnyTable) {
    // A non-zero address in the boot page ends the search at once: neither the EFI path nor the
    // valid RSDP at 0xe0000 is reached.
    params.acpi_rsdp_addr = 0x7fe14000;
    params.efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_64;  // no system table: would be fatal
    write_rsdp(host_low_memory + 0xe0000, 0, 1, 0);
    EXPECT_EQ(locate_rsdp(), 0x7fe14000u);
}

// A system table and configuration table of either width in host memory.
struct EfiTables {
    std::vector<uint8_t> system_table = std::vector<uint8_t>(0x80);
    std::vector<uint8_t> entries;
    bool wide;

    explicit EfiTables(bool wide) : wide(wide) {}
    // An entry is the 16-byte GUID plus a pointer of the firmware's width, 24 or 20 bytes in all;
    // the narrow form keeps just the low half of the address. Growing the vector can move it, so
    // all entries go in before publish().
    void add(const EFI_GUID &guid, uint64_t table) {
        size_t at = entries.size();
        entries.resize(at + (wide ? 24 : 20));
        std::memcpy(&entries[at], &guid, 16);
        if (wide)
            put<uint64_t>(&entries[at + 16], table);
        else
            put<uint32_t>(&entries[at + 16], (uint32_t)table);
    }
    // Publishes the tables in `params`. A 32-bit firmware's pointers are 32
    // bits wide: its configuration table is assumed to lie where the test's
    // allocator put it only for the low half, so the test keeps the vectors
    // below 4 GiB by copying into low memory.
    void publish(boot_params &params, uint64_t low_copy_at = 0x50000) {
        uint64_t table = address_of(entries.data());
        if (!wide) {
            std::memcpy(host_low_memory + low_copy_at, entries.data(), entries.size());
            table = low_copy_at;
        }
        // The count and the table pointer sit at different offsets in the two layouts, because the
        // pointers ahead of them differ in width.
        if (wide) {
            put<uint32_t>(&system_table[0x68], (uint32_t)(entries.size() / 24));
            put<uint64_t>(&system_table[0x70], table);
        } else {
            put<uint32_t>(&system_table[0x40], (uint32_t)(entries.size() / 20));
            put<uint32_t>(&system_table[0x44], (uint32_t)table);
        }
        // The system table itself stays in host memory for both widths, so the high half of its
        // address is passed even with the 32-bit signature.
        uint64_t systab = address_of(system_table.data());
        params.efi_info.efi_loader_signature = wide ? EFI_LOADER_SIGNATURE_64 : EFI_LOADER_SIGNATURE_32;
        params.efi_info.efi_systab = (uint32_t)systab;
        params.efi_info.efi_systab_hi = (uint32_t)(systab >> 32);
    }
};

constexpr EFI_GUID OTHER_GUID = {0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};

TEST_F(RsdpTest, EfiTablesOfBothWidths) {
    for (bool wide : {true, false}) {
        SCOPED_TRACE(wide ? "EL64" : "EL32");
        EfiTables both(wide);
        // The ACPI 1.0 entry precedes the 2.0 one, so taking the first match would return 0x10 and
        // fail. The values merely tell the entries apart.
        both.add(OTHER_GUID, 0x1111);
        both.add(EFI_ACPI_10_TABLE_GUID, 0x10);
        both.add(EFI_ACPI_20_TABLE_GUID, 0x20);
        both.publish(params);
        EXPECT_EQ(locate_rsdp(), 0x20u) << "ACPI 2.0 is preferred wherever it is listed";

        EfiTables old(wide);
        old.add(OTHER_GUID, 0x1111);
        old.add(EFI_ACPI_10_TABLE_GUID, 0x10);
        old.publish(params);
        EXPECT_EQ(locate_rsdp(), 0x10u);

        EfiTables neither(wide);
        neither.add(OTHER_GUID, 0x1111);
        neither.publish(params);
        // With EFI tables present but no ACPI entry among them, the search goes on to the BIOS
        // area instead of stopping.
        write_rsdp(host_low_memory + 0xe0000, 0, 1, 0);
        EXPECT_EQ(locate_rsdp(), 0xe0000u) << "falls back to the memory scan";
        std::memset(host_low_memory + 0xe0000, 0, 36);
    }
}

TEST_F(RsdpTest, EfiSetupDataNamesTheConfigurationTable) {
    EfiTables firmware(true);
    firmware.add(EFI_ACPI_20_TABLE_GUID, 0x20);
    firmware.publish(params);
    EfiTables replacement(true);
    replacement.add(EFI_ACPI_20_TABLE_GUID, 0x2000);
    replacement.add(EFI_ACPI_10_TABLE_GUID, 0x1000);

    std::vector<uint8_t> other(16 + 8), efi(16 + 0x18);
    put<uint32_t>(&other[8], 1);
    put<uint64_t>(&other[0], address_of(efi.data()));
    put<uint32_t>(&efi[8], SETUP_DATA_EFI);
    put<uint32_t>(&efi[12], 0x18);
    put<uint64_t>(&efi[16 + 0x10], address_of(replacement.entries.data()));
    params.hdr.setup_data = address_of(other.data());
    EXPECT_EQ(locate_rsdp(), 0x2000u);

    uint64_t table = 0;
    uint32_t count = 0;
    ASSERT_EQ(firmware_config_tables(&params, &table, &count), 0);
    EXPECT_EQ(table, address_of(replacement.entries.data()));
    EXPECT_EQ(count, 1u) << "the count stays the system table's";

    put<uint32_t>(&efi[12], 0x17);
    EXPECT_EQ(locate_rsdp(), 0x20u) << "a node too short for the address names no table";

    put<uint32_t>(&efi[12], 0x18);
    put<uint64_t>(&efi[16 + 0x10], 0);
    EXPECT_EQ(locate_rsdp(), 0x20u) << "a node without an address leaves the system table's";
}

TEST_F(RsdpTest, ConfigTableErrors) {
    uint64_t table;
    uint32_t count;
    EfiTables tables(true);
    tables.add(EFI_ACPI_20_TABLE_GUID, 0x20);
    tables.publish(params);
    EXPECT_EQ(firmware_config_tables(&params, nullptr, &count), -22);
    EXPECT_EQ(firmware_config_tables(&params, &table, nullptr), -22);
    params.efi_info.efi_loader_signature = 0x12345678;
    EXPECT_EQ(firmware_config_tables(&params, &table, &count), -22);
    // The array does hold this GUID, but with an unknown signature the lookup gives 0 rather than
    // a match.
    EXPECT_EQ(find_firmware_config_table(&params, address_of(tables.entries.data()), 1, &EFI_ACPI_20_TABLE_GUID), 0u);
    EXPECT_EQ(firmware_interface_type(&params), FIRMWARE_NONE);
    // Restores a valid signature, so that the missing system table is the sole reason for the next
    // error.
    params.efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_64;
    params.efi_info.efi_systab = params.efi_info.efi_systab_hi = 0;
    EXPECT_EQ(firmware_config_tables(&params, &table, &count), -22);
}

TEST_F(RsdpTest, EfiWithoutItsTablesIsFatal) {
    // The system table address is still zero. Here locate_rsdp() halts, where
    // firmware_config_tables() reports the same state as an error code.
    params.efi_info.efi_loader_signature = EFI_LOADER_SIGNATURE_32;
    EXPECT_TRUE(halts([] { locate_rsdp(); }));
    EXPECT_EQ(printed(), "\n\nEFI support advertised, but unable to locate system table.\n\n -- System halted");

    hw.uart.transmitted.clear();
    EfiTables empty(true);
    empty.publish(params);
    // Has to follow publish(), which writes this pointer itself. The explicit zero is needed
    // because data() of an empty vector may or may not be null.
    put<uint64_t>(&empty.system_table[0x70], 0);
    EXPECT_TRUE(halts([] { locate_rsdp(); }));
    EXPECT_EQ(printed(), "\n\nEFI config table not found.\n\n -- System halted");
}

// ---- the SRAT walk ---------------------------------------------------------

// Builds ACPI tables in host memory. Addresses are the host's, all above 1 MiB.
struct AcpiImage {
    // Growing the outer vector moves the inner ones without moving their buffers, so pointers
    // returned by table() stay valid as more tables are added.
    std::vector<std::vector<uint8_t>> tables;
    std::vector<uint8_t> rsdp = std::vector<uint8_t>(36);

    // Writes the signature and the length at offset 4; the rest, the header's checksum included,
    // stays zero.
    uint8_t *table(const char *signature, size_t length) {
        tables.emplace_back(length);
        uint8_t *t = tables.back().data();
        std::memcpy(t, signature, 4);
        put<uint32_t>(t + 4, (uint32_t)length);
        return t;
    }
    // Entries follow the 36-byte header, 8 bytes wide for an XSDT and 4 for an RSDT. The tests
    // build the root last and then find it as tables.back().
    uint8_t *root(const char *signature, const std::vector<uint64_t> &entries, int entry_size) {
        uint8_t *t = table(signature, 36 + entries.size() * entry_size);
        for (size_t i = 0; i < entries.size(); i++) {
            if (entry_size == 8)
                put<uint64_t>(t + 36 + 8 * i, entries[i]);
            else
                put<uint32_t>(t + 36 + 4 * i, (uint32_t)entries[i]);
        }
        return t;
    }
};

struct Affinity {
    uint64_t base, length;
    uint32_t flags;
};

// An SRAT of memory affinity entries, each 40 bytes long.
uint8_t *srat_with(AcpiImage &acpi, const std::vector<Affinity> &entries) {
    // Sub-tables start at 48: the 36-byte header and 12 more bytes of the SRAT come first. Within
    // an entry the type is at 0, its length at 1, the base at 8, the size at 16 and the flags at
    // 28.
    uint8_t *t = acpi.table("SRAT", 48 + 40 * entries.size());
    for (size_t i = 0; i < entries.size(); i++) {
        uint8_t *sub = t + 48 + 40 * i;
        sub[0] = 1;
        sub[1] = 40;
        put<uint64_t>(sub + 8, entries[i].base);
        put<uint64_t>(sub + 16, entries[i].length);
        put<uint32_t>(sub + 28, entries[i].flags);
    }
    return t;
}

constexpr uint32_t HOT_PLUGGABLE = 2, ENABLED = 1;

// The RSDT-only (revision 0) and XSDT (revision 2) addresses of tests that
// build their tables below 4 GiB are not a concern: RSDT entries are 32 bits,
// so those tests keep the RSDT's tables in low memory.
struct SratTest : BootPageTest {
    AcpiImage acpi;
    // Copies the first count elements of the core's global array, which the next collection may
    // overwrite.
    std::vector<memory_range> ranges(int count) { return {immovable_ranges, immovable_ranges + count}; }
    void use_rsdp(uint8_t revision, uint64_t rsdt, uint64_t xsdt) {
        write_rsdp(acpi.rsdp.data(), revision, (uint32_t)rsdt, xsdt);
        params.acpi_rsdp_addr = address_of(acpi.rsdp.data());
    }
};

TEST_F(SratTest, OnlyFixedMemoryAffinityEntries) {
    uint8_t *apic = acpi.table("APIC", 44);
    // Two of the four entries drop out: the third is hot-pluggable and the last has size 0.
    uint8_t *srat = srat_with(acpi, {{0, 0xa0000, ENABLED},
                                     {0x100000, 0x7ff00000, ENABLED},
                                     {0x100000000, 0x40000000, ENABLED | HOT_PLUGGABLE},
                                     {0x200000000, 0, ENABLED}});
    // The walk has to pass over a table with another signature and a null entry before it reaches
    // the SRAT.
    acpi.root("XSDT", {address_of(apic), 0, address_of(srat)}, 8);
    use_rsdp(2, 0, address_of(acpi.tables.back().data()));
    int count = collect_immovable_ranges();
    EXPECT_EQ(ranges(count), (std::vector<memory_range>{{0, 0xa0000}, {0x100000, 0x7ff00000}}));
}

TEST_F(SratTest, SubTablesOfOtherTypesAndLengthsAreSkipped) {
    uint8_t *srat = acpi.table("SRAT", 48 + 16 + 40 + 10);
    uint8_t *sub = srat + 48;
    sub[0] = 0;  // processor affinity, 16 bytes
    sub[1] = 16;
    sub += 16;
    sub[0] = 1;
    sub[1] = 40;
    // The flags of this entry stay 0 and it is still reported: the hot-pluggable bit excludes a
    // range, while a clear enabled bit does not.
    put<uint64_t>(sub + 8, 0x100000);
    put<uint64_t>(sub + 16, 0x1000000);
    sub += 40;
    sub[0] = 2;  // a sub-table that ends exactly at the table's end
    sub[1] = 10;
    acpi.root("XSDT", {address_of(srat)}, 8);
    use_rsdp(2, 0, address_of(acpi.tables.back().data()));
    EXPECT_EQ(ranges(collect_immovable_ranges()), (std::vector<memory_range>{{0x100000, 0x1000000}}));
}

TEST_F(SratTest, MalformedTablesRestrictNothing) {
    // The defect goes into the second entry, at offset 88, behind a valid one. The expected 0
    // shows that the range already found is discarded as well. A length of 0 would also leave the
    // walk standing on the same sub-table.
    struct Case {
        const char *name;
        uint8_t type, length;
    } cases[] = {
        {"a sub-table of length 0", 3, 0},
        {"a memory affinity entry of length 0", 1, 0},
        {"a memory affinity entry too short for its fields", 1, 24},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        AcpiImage image;
        uint8_t *srat = srat_with(image, {{0x100000, 0x1000000, ENABLED}, {0x2000000, 0x1000000, ENABLED}});
        srat[48 + 40] = c.type;
        srat[48 + 40 + 1] = c.length;
        image.root("XSDT", {address_of(srat)}, 8);
        write_rsdp(image.rsdp.data(), 2, 0, address_of(image.tables.back().data()));
        params.acpi_rsdp_addr = address_of(image.rsdp.data());
        EXPECT_EQ(collect_immovable_ranges(), 0);
    }
}

TEST_F(SratTest, AMemoryAffinityEntryRunningPastTheTableIsMalformed) {
    uint8_t *srat = srat_with(acpi, {{0x100000, 0x1000000, ENABLED}});
    // The shortened table ends at byte 68, while the entry that starts at 48 needs 40 bytes and
    // runs to 88.
    put<uint32_t>(srat + 4, 48 + 20);  // the table ends inside the entry
    acpi.root("XSDT", {address_of(srat)}, 8);
    use_rsdp(2, 0, address_of(acpi.tables.back().data()));
    EXPECT_EQ(collect_immovable_ranges(), 0);
}

TEST_F(SratTest, TooManyRangesRestrictNothing) {
    std::vector<Affinity> entries;
    // 2047 ranges of 1 GiB are the most that can be reported.
    for (uint64_t i = 0; i < 2047; i++) entries.push_back({i << 30, 1 << 30, ENABLED});
    uint8_t *srat = srat_with(acpi, entries);
    acpi.root("XSDT", {address_of(srat)}, 8);
    use_rsdp(2, 0, address_of(acpi.tables.back().data()));
    EXPECT_EQ(collect_immovable_ranges(), 2047);
    EXPECT_EQ(immovable_ranges[2046].start, 2046ull << 30);

    // One range more gives 0 and not the first 2047: a list that does not fit is dropped as a
    // whole.
    entries.push_back({2047ull << 30, 1 << 30, ENABLED});
    AcpiImage more;
    srat = srat_with(more, entries);
    more.root("XSDT", {address_of(srat)}, 8);
    write_rsdp(more.rsdp.data(), 2, 0, address_of(more.tables.back().data()));
    params.acpi_rsdp_addr = address_of(more.rsdp.data());
    EXPECT_EQ(collect_immovable_ranges(), 0);
}

// RSDT entries are 32 bits wide: these tables are built in the low-memory model.
struct LowAcpi {
    uint64_t next = 0x10000;
    uint64_t table(const char *signature, const std::vector<uint8_t> &body) {
        uint64_t at = next;
        std::memcpy(host_low_memory + at, signature, 4);
        put<uint32_t>(host_low_memory + at + 4, (uint32_t)(36 + body.size()));
        if (!body.empty()) std::memcpy(host_low_memory + at + 36, body.data(), body.size());
        next += 0x1000;
        return at;
    }
    uint64_t srat(uint64_t base, uint64_t length) {
        // The 12 bytes lead up to the first sub-table at 36 + 12 = 48. The entry's flags stay 0,
        // which counts as fixed memory.
        std::vector<uint8_t> body(12 + 40);
        body[12] = 1;
        body[13] = 40;
        put<uint64_t>(&body[12 + 8], base);
        put<uint64_t>(&body[12 + 16], length);
        return table("SRAT", body);
    }
    uint64_t rsdt(const std::vector<uint32_t> &entries) {
        std::vector<uint8_t> body(4 * entries.size());
        for (size_t i = 0; i < entries.size(); i++) put<uint32_t>(&body[4 * i], entries[i]);
        return table("RSDT", body);
    }
};

TEST_F(SratTest, RootTableChoice) {
    LowAcpi low;
    // The SRAT is an argument of rsdt(), so it is written first, at 0x10000, and the root follows
    // at 0x11000. The leading 0 is an entry the walk must skip.
    uint64_t rsdt = low.rsdt({0, (uint32_t)low.srat(0x1000000, 0x100000)});
    uint8_t *xsrat = srat_with(acpi, {{0x2000000, 0x200000, ENABLED}});
    acpi.root("XSDT", {address_of(xsrat)}, 8);
    uint64_t xsdt = address_of(acpi.tables.back().data());
    const std::vector<memory_range> from_rsdt = {{0x1000000, 0x100000}}, from_xsdt = {{0x2000000, 0x200000}};

    // The two roots lead to SRATs with different ranges, so the result tells which root was
    // walked. With revision 2 and both addresses given, the XSDT wins.
    use_rsdp(2, rsdt, xsdt);
    EXPECT_EQ(ranges(collect_immovable_ranges()), from_xsdt);
    set_command_line("quiet acpi=rsdt");
    EXPECT_EQ(ranges(collect_immovable_ranges()), from_rsdt) << "acpi=rsdt walks the RSDT with 4-byte entries";
    set_command_line("acpi=off");
    EXPECT_EQ(collect_immovable_ranges(), 0);
    set_command_line("acpi=offline");
    EXPECT_EQ(ranges(collect_immovable_ranges()), from_xsdt) << "only the exact value off counts";
    set_command_line("");
    use_rsdp(0, rsdt, xsdt);
    EXPECT_EQ(ranges(collect_immovable_ranges()), from_rsdt) << "a revision-0 RSDP has no XSDT";
    // A revision-2 RSDP with a zero XSDT address falls back to the RSDT; with both zero, nothing
    // is restricted.
    use_rsdp(2, rsdt, 0);
    EXPECT_EQ(ranges(collect_immovable_ranges()), from_rsdt);
    use_rsdp(2, 0, 0);
    EXPECT_EQ(collect_immovable_ranges(), 0);
}

TEST_F(SratTest, RootTablesTooShortOrWithoutSrat) {
    LowAcpi low;
    uint64_t apic = low.table("APIC", {});
    // A root that consists of its 36-byte header alone has no entries to walk.
    uint64_t empty_rsdt = low.rsdt({});
    use_rsdp(0, empty_rsdt, 0);
    EXPECT_EQ(collect_immovable_ranges(), 0);
    use_rsdp(0, low.rsdt({(uint32_t)apic}), 0);
    EXPECT_EQ(collect_immovable_ranges(), 0);
    params.acpi_rsdp_addr = 0;
    EXPECT_EQ(collect_immovable_ranges(), 0);
}

TEST_F(SratTest, AcpiRsdpOptionOverridesThePageForTheSearchOnly) {
    LowAcpi low;
    uint64_t rsdt = low.rsdt({(uint32_t)low.srat(0x3000000, 0x100000)});
    // This RSDP lies where the BIOS scan would find it. The unusable option values further down
    // still give 0, so the SRAT walk relies on the option or the boot page and does no scan of its
    // own.
    write_rsdp(host_low_memory + 0xe0000, 0, (uint32_t)rsdt, 0);
    params.acpi_rsdp_addr = 0;
    const std::vector<memory_range> expected = {{0x3000000, 0x100000}};

    // The value is read as hexadecimal with or without 0x and in either case. The last form, 18
    // characters long, still fits.
    for (const char *line : {"acpi_rsdp=0xe0000", "acpi_rsdp=E0000", "acpi_rsdp=0x00000000000e0000"}) {
        SCOPED_TRACE(line);
        set_command_line(line);
        EXPECT_EQ(ranges(collect_immovable_ranges()), expected);
        // The option's address is used for this walk and is not written back to the boot page.
        EXPECT_EQ(params.acpi_rsdp_addr, 0u);
    }
    for (const char *line : {"acpi_rsdp=0", "acpi_rsdp=junk", "acpi_rsdp="}) {
        SCOPED_TRACE(line);
        set_command_line(line);
        EXPECT_EQ(collect_immovable_ranges(), 0) << "falls back to the page's RSDP, which is 0";
    }
    hw.uart.transmitted.clear();
    // The same number as above with one more leading zero: the length of the text is what gets it
    // refused, not its value.
    set_command_line("acpi_rsdp=0x000000000000e0000");  // 19 characters
    EXPECT_EQ(collect_immovable_ranges(), 0);
    EXPECT_EQ(printed(), "\n\nacpi_rsdp= value too long; ignoring\n\n");
}

}  // namespace

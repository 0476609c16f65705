// The test kernel: the ELF properties every kernel the image carries must
// have, and its report builder over crafted boot parameter pages.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fundamental/sha256.h"
#include "test-files.h"
#include "tests/testkernel/report.h"

namespace {

// Reads the linked test kernel and checks its segment layout, then runs the kernel's report code
// on the host. For the second part a fixture lays out a boot parameter page and the structures it
// points to in a fake physical memory; write_report fetches them through map_fake and writes its
// lines through append_text, and parse splits the text into keys and values. Tests change bytes in
// the fake memory first and call report() afterwards, as each call reads the memory anew.
constexpr uint64_t LINK = 0x1000000;
constexpr uint64_t VIRTUAL_OFFSET = 0xffffffff80000000ull;

TEST(TestKernelElf, IsLinkedTheWayThePayloadRulesWant) {
    elf_file elf;
    ASSERT_TRUE(read_elf(TESTKERNEL_ELF, &elf));
    EXPECT_EQ(elf.type, 2);      // executable
    EXPECT_EQ(elf.machine, 62);  // x86-64

    std::vector<elf_segment> loads, code;
    for (const elf_segment &s : elf.segments)
        if (s.type == 1) loads.push_back(s);
    ASSERT_FALSE(loads.empty());
    EXPECT_EQ(loads[0].paddr, LINK);
    for (const elf_segment &s : loads) {
        EXPECT_EQ(s.align % 0x200000, 0u);
        EXPECT_EQ(s.vaddr - s.paddr, VIRTUAL_OFFSET);
        EXPECT_EQ(s.offset, s.paddr - LINK);  // placing the segments moves nothing
        if (s.flags & 1) code.push_back(s);
    }
    ASSERT_EQ(code.size(), 2u);  // both code ranges a loader protects
    bool entry_in_code = false;
    // The entry is compared with physical addresses, so a virtual e_entry fails here.
    for (const elf_segment &s : code) entry_in_code |= s.paddr <= elf.entry && elf.entry < s.paddr + s.memsz;
    EXPECT_TRUE(entry_in_code) << "e_entry must be the physical entry";
    // Protection works on whole 4 KiB pages, so the code range is widened to page bounds before
    // the comparison. Code ending at 0x1001234 claims memory up to 0x1002000, and writable data
    // that follows it may begin there at the earliest.
    for (const elf_segment &c : code)
        for (const elf_segment &w : loads)
            if (w.flags & 2)
                EXPECT_TRUE(w.paddr >= (c.paddr + c.memsz + 0xfff) / 0x1000 * 0x1000 ||
                            w.paddr + w.memsz <= c.paddr / 0x1000 * 0x1000)
                    << "writable data inside a code range";

    // Relocations are kept for the loaded code and data.
    const elf_section *rela_text = elf.section(".rela.text");
    ASSERT_NE(rela_text, nullptr);
    EXPECT_GT(rela_text->size, 0u);
    // The payload test looks up these two symbols to check relocated fields and skips that part
    // when one is absent.
    EXPECT_TRUE(elf.symbol("reloc64_probe").has_value());
    EXPECT_TRUE(elf.symbol("reloc32_probe").has_value());
}

// ---- the report builder -------------------------------------------------------

struct region {
    uint64_t base;
    std::vector<uint8_t> bytes;
};

// A sparse physical memory. bytes finds a range only if one region holds it whole; a range that
// spans two regions, or lies in none, gives null. Writes through put and put_bytes therefore need
// their region to be added first.
struct fake_memory {
    std::vector<region> regions;
    uint8_t *bytes(uint64_t address, uint64_t length) {
        for (region &r : regions)
            if (address >= r.base && address + length <= r.base + r.bytes.size()) return &r.bytes[address - r.base];
        return nullptr;
    }
    template <typename T>
    void put(uint64_t address, T value) {
        std::memcpy(bytes(address, sizeof(T)), &value, sizeof(T));
    }
    void put_bytes(uint64_t address, const void *data, size_t length) {
        std::memcpy(bytes(address, length), data, length);
    }
};

// A null result tells the report that the range cannot be mapped, which it prints as (unmapped).
const void *map_fake(void *context, uint64_t address, uint64_t length) {
    return static_cast<fake_memory *>(context)->bytes(address, length);
}

void append_text(void *context, const char *text, size_t length) {
    static_cast<std::string *>(context)->append(text, length);
}

// Splits at the first equals sign, so a value may contain more of them, as the command line does.
// A line without one becomes a key with an empty value. The map sorts its keys; order keeps them
// as printed, which the checks of the first and last line need.
std::map<std::string, std::string> parse(const std::string &report, std::vector<std::string> *order = nullptr) {
    std::map<std::string, std::string> values;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        std::string key = eq == std::string::npos ? line : line.substr(0, eq);
        values[key] = eq == std::string::npos ? "" : line.substr(eq + 1);
        if (order) order->push_back(key);
    }
    return values;
}

std::string sha256_hex(const void *data, size_t length) {
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_direct(data, length, digest);
    std::string hex;
    for (uint8_t b : digest) {
        char two[3];
        snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    return hex;
}

// GUIDs in UEFI byte order.
const uint8_t RANDOM_SEED_GUID[16] = {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42,
                                      0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b};
const uint8_t INITRD_GUID[16] = {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68};
// Sixteen different bytes make reordering visible: the first three fields are little-endian and
// the rest are taken in sequence, giving 04030201-0605-0807-090a-0b0c0d0e0f10.
const uint8_t OTHER_GUID[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class TestKernelReport : public ::testing::Test {
  protected:
    static constexpr uint64_t BP = 0x10000, CMDLINE = 0x20000, SYSTAB = 0x30000, TABLES = 0x31000, SEED = 0x40000,
                              INITRD_TABLE = 0x41000, RSDP = 0x50000, NODE1 = 0x60000, NODE2 = 0x61000,
                              MEMMAP = 0x70000, INITRD = 0x100000;
    void SetUp() override {
        // Each region is 0x2000 bytes, which also covers TABLES, INITRD_TABLE and NODE2, each
        // 0x1000 above a listed base. BP comes first; the last test removes the first region to
        // lose that page.
        for (uint64_t base : {BP, CMDLINE, SYSTAB, SEED, RSDP, NODE1, MEMMAP})
            memory.regions.push_back({base, std::vector<uint8_t>(0x2000)});
        // Exactly as long as the announced size, so mapping one byte more would fail.
        memory.regions.push_back({INITRD, std::vector<uint8_t>(3000)});
        for (size_t i = 0; i < 3000; i++) memory.bytes(INITRD, 3000)[i] = (uint8_t)(i * 7);

        memory.put<uint8_t>(BP + 0x210, 0x21);
        memory.put<uint8_t>(BP + 0x211, 0x83);
        memory.put<uint16_t>(BP + 0x236, 0x7f);
        memory.put<uint32_t>(BP + 0x228, CMDLINE);
        // The backslash and the control byte must come out escaped, as \x5c and \x01. The space
        // after \x01 also ends the escape in this literal; without it the e of end would be read
        // as a hex digit.
        const char cmdline[] = "console=ttyS0 a\\b\x01 end";
        memory.put_bytes(CMDLINE, cmdline, sizeof(cmdline));
        memory.put<uint32_t>(BP + 0x218, INITRD);
        memory.put<uint32_t>(BP + 0x21c, 3000);
        memory.put<uint8_t>(BP + 0x1e8, 2);
        // Entries are packed at 20 bytes: base, size, then a 4-byte type. The second begins at
        // byte 20, which is unaligned for 64-bit fields, so the array is filled by memcpy.
        uint8_t e820[40] = {};
        uint64_t v[] = {0, 0x9fc00, 0x100000, 0x7ee0000};
        std::memcpy(e820, &v[0], 16);
        e820[16] = 1;
        std::memcpy(e820 + 20, &v[2], 16);
        e820[36] = 1;
        memory.put_bytes(BP + 0x2d0, e820, sizeof(e820));
        memory.put_bytes(BP + 0x1c0, "EL64", 4);
        memory.put<uint32_t>(BP + 0x1c4, SYSTAB);
        memory.put<uint32_t>(BP + 0x1c8, 48);
        memory.put<uint32_t>(BP + 0x1cc, 1);
        memory.put<uint32_t>(BP + 0x1d0, MEMMAP);
        memory.put<uint32_t>(BP + 0x1d4, 2 * 48);
        memory.put<uint32_t>(MEMMAP, 7);
        memory.put<uint64_t>(MEMMAP + 8, 0x100000);
        memory.put<uint64_t>(MEMMAP + 0x18, 0x700);
        memory.put<uint64_t>(MEMMAP + 0x20, 0xf);
        memory.put<uint32_t>(MEMMAP + 48, 11);
        memory.put<uint64_t>(MEMMAP + 48 + 8, 0xffc00000);
        memory.put<uint64_t>(MEMMAP + 48 + 0x18, 0x400);
        // The top bit is set, so an attribute cut to 32 bits would show in the report.
        memory.put<uint64_t>(MEMMAP + 48 + 0x20, 0x8000000000000001ull);
        memory.put<uint32_t>(BP + 0x1e0, 0x8000);
        memory.put<uint8_t>(BP + 0x1ec, 3);
        memory.put<uint64_t>(BP + 0x70, RSDP);
        memory.put_bytes(RSDP, "RSD PTR ", 8);
        memory.put<uint32_t>(BP + 0x13c, 0x12345);
        memory.put<uint64_t>(BP + 0x250, NODE1);

        // setup_data: an e820 extension with one entry, then an opaque node.
        memory.put<uint64_t>(NODE1, NODE2);
        memory.put<uint32_t>(NODE1 + 8, 1);
        // The length counts the data after the 16-byte node header: 20 bytes, one e820 entry
        // giving 1 GiB of RAM at 4 GiB.
        memory.put<uint32_t>(NODE1 + 12, 20);
        memory.put<uint64_t>(NODE1 + 16, 0x100000000ull);
        memory.put<uint64_t>(NODE1 + 24, 0x40000000);
        memory.put<uint32_t>(NODE1 + 32, 1);
        memory.put<uint64_t>(NODE2, 0);
        memory.put<uint32_t>(NODE2 + 8, 3);
        memory.put<uint32_t>(NODE2 + 12, 4);
        memory.put_bytes(NODE2 + 16, "abcd", 4);

        // A 64-bit system table with three configuration tables.
        memory.put<uint64_t>(SYSTAB, 0x5453595320494249ull);
        memory.put<uint64_t>(SYSTAB + 0x68, 3);
        memory.put<uint64_t>(SYSTAB + 0x70, TABLES);
        const uint8_t *guids[] = {OTHER_GUID, RANDOM_SEED_GUID, INITRD_GUID};
        uint64_t pointers[] = {0x77000, SEED, INITRD_TABLE};
        for (int i = 0; i < 3; i++) {
            memory.put_bytes(TABLES + 24 * i, guids[i], 16);
            memory.put<uint64_t>(TABLES + 24 * i + 16, pointers[i]);
        }
        // The seed's length comes first, so its bytes, which are what gets hashed, begin at offset
        // 4.
        memory.put<uint32_t>(SEED, 32);
        for (int i = 0; i < 32; i++) memory.put<uint8_t>(SEED + 4 + i, (uint8_t)(0xa0 + i));
        memory.put<uint64_t>(INITRD_TABLE, INITRD);
        memory.put<uint64_t>(INITRD_TABLE + 8, 3000);
    }

    std::map<std::string, std::string> report(std::vector<std::string> *order = nullptr) {
        // The addresses are 0x2000000 above the link addresses: physical 0x3000000 against
        // 0x1000000, and 0x83000000 against 0x81000000 in the 32-bit field. Both deltas in the
        // report must come to that figure.
        kernel_self self = {0x3000000, 0xffffffff83000000ull, 0xffffffff83000000ull, 0x83000000u, true, BP};
        physical_reader reader = {map_fake, &memory};
        report_sink sink = {append_text, &text};
        text.clear();
        write_report(self, reader, sink);
        return parse(text, order);
    }

    fake_memory memory;
    std::string text;
};

TEST_F(TestKernelReport, DescribesItselfAndTheBootParameterPage) {
    std::vector<std::string> order;
    std::map<std::string, std::string> r = report(&order);
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "testkernel-report-begin");
    EXPECT_EQ(order.back(), "testkernel-report-end");
    EXPECT_EQ(r["phys_base"], "0x3000000");
    EXPECT_EQ(r["va_base"], "0xffffffff83000000");
    EXPECT_EQ(r["delta64"], "0x2000000");
    EXPECT_EQ(r["delta32"], "0x2000000");
    EXPECT_EQ(r["delta_agree"], "0x1");
    EXPECT_EQ(r["la57"], "0x1");
    EXPECT_EQ(r["boot_params"], "0x10000");
    EXPECT_EQ(r["type_of_loader"], "0x21");
    EXPECT_EQ(r["loadflags"], "0x83");
    EXPECT_EQ(r["xloadflags"], "0x7f");
    EXPECT_EQ(r["cmd_line_ptr"], "0x20000");
    EXPECT_EQ(r["cmdline"], "console=ttyS0 a\\x5cb\\x01 end");
    EXPECT_EQ(r["ramdisk_image"], "0x100000");
    EXPECT_EQ(r["ramdisk_size"], "0xbb8");
    EXPECT_EQ(r["initrd_sha256"], sha256_hex(memory.bytes(INITRD, 3000), 3000));
    EXPECT_EQ(r["e820_entries"], "0x2");
    EXPECT_EQ(r["e820.0"], "0x0,0x9fc00,0x1");
    EXPECT_EQ(r["e820.1"], "0x100000,0x7ee0000,0x1");
    // count leaves the map alone, whereas indexing would create the key.
    EXPECT_EQ(r.count("e820.2"), 0u);
    EXPECT_EQ(r["efi_loader_signature"], "EL64");
    EXPECT_EQ(r["efi_systab"], "0x30000");
    EXPECT_EQ(r["efi_memdesc_size"], "0x30");
    EXPECT_EQ(r["efi_memmap"], "0x70000");
    EXPECT_EQ(r["efi_memmap.0"], "0x7,0x100000,0x700,0xf");
    EXPECT_EQ(r["efi_memmap.1"], "0xb,0xffc00000,0x400,0x8000000000000001");
    EXPECT_EQ(r.count("efi_memmap.2"), 0u);
    EXPECT_EQ(r["alt_mem_k"], "0x8000");
    EXPECT_EQ(r["secure_boot"], "0x3");
    EXPECT_EQ(r["acpi_rsdp_addr"], "0x50000");
    EXPECT_EQ(r["acpi_rsdp_signature"], "ok");
    EXPECT_EQ(r["cc_blob_address"], "0x12345");
    EXPECT_EQ(r["screen_info"].size(), 128u);
    EXPECT_EQ(r["setup_header"].size(), 0x7bu * 2);
    // The dump starts at offset 0x1f1 with two digits per byte, so offset 0x210 is found at digit
    // 62. The four digits there are type_of_loader 21 and loadflags 83.
    EXPECT_EQ(r["setup_header"].substr((0x210 - 0x1f1) * 2, 4), "2183");
}

TEST_F(TestKernelReport, WalksSetupDataAndConfigurationTables) {
    std::map<std::string, std::string> r = report();
    uint8_t ext[20];
    std::memcpy(ext, memory.bytes(NODE1 + 16, 20), 20);
    EXPECT_EQ(r["setup_data.0"], "0x60000,0x1,0x14," + sha256_hex(ext, 20));
    EXPECT_EQ(r["setup_data.0.e820.0"], "0x100000000,0x40000000,0x1");
    EXPECT_EQ(r["setup_data.1"], "0x61000,0x3,0x4," + sha256_hex("abcd", 4));
    EXPECT_EQ(r["setup_data_count"], "0x2");
    EXPECT_EQ(r["config_table_count"], "0x3");
    EXPECT_EQ(r["config_table.0"], "04030201-0605-0807-090a-0b0c0d0e0f10,0x77000");
    EXPECT_EQ(r["config_table.1"], "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b,0x40000");
    EXPECT_EQ(r["config_table.2"], "5568e427-68fc-4f3d-ac74-ca555231cc68,0x41000");
    EXPECT_EQ(r["random_seed_table"], "0x20," + sha256_hex(memory.bytes(SEED + 4, 32), 32));
    EXPECT_EQ(r["initrd_table"], "0x100000,0xbb8");
}

TEST_F(TestKernelReport, WhatCannotBeReadIsMarked) {
    // 0x900000 is inside the e820 RAM but in no region, so the answer is (unmapped) and not
    // (outside-ram).
    memory.put<uint32_t>(BP + 0x218, 0x900000);  // initrd outside memory
    memory.put<uint64_t>(BP + 0x70, 0x910000);   // so is the RSDP
    memory.put<uint32_t>(BP + 0x228, 0);         // no command line
    memory.put<uint64_t>(NODE2, 0x920000);       // a chain into nowhere
    memory.put_bytes(RSDP, "XSD PTR ", 8);
    std::map<std::string, std::string> r = report();
    EXPECT_EQ(r["initrd_sha256"], "(unmapped)");
    EXPECT_EQ(r["acpi_rsdp_signature"], "(unmapped)");
    EXPECT_EQ(r["cmdline"], "(none)");
    EXPECT_EQ(r["setup_data.2"], "0x920000,(unmapped)");
    EXPECT_EQ(r["setup_data_count"], "0x3");
    EXPECT_EQ(r.count("testkernel-report-end"), 1u);

    memory.put<uint64_t>(BP + 0x70, RSDP);
    EXPECT_EQ(report()["acpi_rsdp_signature"], "bad");
}

TEST_F(TestKernelReport, WhatLiesOutsideTheE820RamIsNeitherReadNorHashed) {
    // RAM here: [0, 0x9fc00), [0x100000, 0x7fe0000) and, from the extension
    // node, [4 GiB, 5 GiB). Anything else is reported, not read: a size made
    // of other bytes (24 GiB, say) would have the kernel map and hash
    // memory that is not there.
    struct Case {
        // The initrd at 0x7fdf000 ends at 0x7fe1000, 4 KiB past the end of RAM. In the wrapping
        // case start plus size comes to 0xffffb, below the start, so a plain comparison of the end
        // with RAM's limit would pass. A null cmdline_value leaves the command line unchecked.
        const char *what;
        uint64_t initrd, size, cmdline;
        const char *initrd_value, *cmdline_value;
    } cases[] = {
        {"24 GiB from the initrd's address", INITRD, 6ull << 32, CMDLINE, "(outside-ram)", nullptr},
        {"between two RAM entries", 0x9fc00, 16, 0xa0000, "(outside-ram)", "(outside-ram)"},
        {"past the end of RAM", 0x7fdf000, 0x2000, 0x8000000, "(outside-ram)", "(outside-ram)"},
        {"wrapping past 2^64", INITRD, ~0ull - 4, CMDLINE, "(outside-ram)", nullptr},
        {"in the extension's RAM, but not mapped", 0x100000000ull, 0x1000, 0x100000000ull, "(unmapped)", "(unmapped)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        memory.put<uint32_t>(BP + 0x218, (uint32_t)c.initrd);
        // Each 64-bit value is split: the low half goes into the setup header, the high half into
        // a separate field lower in the page. A size of 24 GiB has a low half of 0 and a high half
        // of 6, so a reader that ignored the high half would see no initrd.
        memory.put<uint32_t>(BP + 0xc0, (uint32_t)(c.initrd >> 32));
        memory.put<uint32_t>(BP + 0x21c, (uint32_t)c.size);
        memory.put<uint32_t>(BP + 0xc4, (uint32_t)(c.size >> 32));
        memory.put<uint32_t>(BP + 0x228, (uint32_t)c.cmdline);
        memory.put<uint32_t>(BP + 0xc8, (uint32_t)(c.cmdline >> 32));
        std::map<std::string, std::string> r = report();
        EXPECT_EQ(r["initrd_sha256"], c.initrd_value);
        if (c.cmdline_value) EXPECT_EQ(r["cmdline"], c.cmdline_value);
        EXPECT_EQ(r.count("testkernel-report-end"), 1u);
    }
    // A range across two RAM entries that meet end to end is RAM.
    memory.put<uint8_t>(BP + 0x1e8, 3);
    uint8_t third[20] = {};
    uint64_t v[] = {0x7fe0000, 0x20000};
    std::memcpy(third, v, 16);
    third[16] = 1;
    memory.put_bytes(BP + 0x2d0 + 40, third, sizeof third);
    // The region runs from 0x7fd0000 to 0x7ff0000, so the join between the two entries at
    // 0x7fe0000 falls in its middle.
    memory.regions.push_back({0x7fd0000, std::vector<uint8_t>(0x20000, 0x11)});
    memory.put<uint32_t>(BP + 0x218, 0x7fd0000);
    // The last case left 1 in this upper half.
    memory.put<uint32_t>(BP + 0xc0, 0);
    memory.put<uint32_t>(BP + 0x21c, 0x20000);
    memory.put<uint32_t>(BP + 0xc4, 0);
    EXPECT_EQ(report()["initrd_sha256"], sha256_hex(memory.bytes(0x7fd0000, 0x20000), 0x20000));
}

TEST_F(TestKernelReport, AnUnreadableBootParameterPageEndsTheReport) {
    memory.regions.erase(memory.regions.begin());
    std::map<std::string, std::string> r = report();
    EXPECT_EQ(r["boot_params_page"], "(unmapped)");
    EXPECT_EQ(r.count("type_of_loader"), 0u);
    EXPECT_EQ(r.count("testkernel-report-end"), 1u);
}

}  // namespace

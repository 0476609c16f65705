// The identity tables and the early exception handling against page tables
// in host memory: table addresses are host addresses, so an entry names the
// host page that holds the next table and "physical" equals the address.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "halt-seam.h"
#include "hw-models.h"
#include "kernel-image/core/cc/sev.h"
#include "kernel-image/core/cmdline.h"
#include "kernel-image/core/console.h"
#include "kernel-image/core/cpu-host.h"
#include "kernel-image/core/cpu-tables-host.h"
#include "kernel-image/core/early-exceptions.h"
#include "kernel-image/core/identity-map.h"
#include "kernel-image/core/identity-setup.h"
#include "kernel-image/core/image-layout-host.h"
#include "kernel-image/core/image-layout.h"
#include "kernel-image/core/paging-switch.h"
#include "kernel-image/core/physical-memory-host.h"

namespace {

constexpr uint64_t PAGE = 0x1000, MIB2 = 0x200000, GIB = 0x40000000;
// Bits 12 to 51, the address field of an entry; flags below and above it are cut off.
constexpr uint64_t ADDRESS_BITS = 0x000ffffffffff000ull;

// Accepts a table entry or a plain page address, since masking leaves a page-aligned address below
// 2^52 unchanged.
uint64_t *table(uint64_t entry) { return (uint64_t *)(uintptr_t)(entry & ADDRESS_BITS); }

// The leaf entry that translates `address` under `top`, and its size; 0
// when a level is not present.
struct translation {
    uint64_t entry = 0;
    // 0 marks an address without a translation.
    uint64_t size = 0;
};

translation translate(uint64_t top, uint64_t address) {
    // The top index starts at bit 39 with four levels and at bit 48 with five; the five-level case
    // then takes one more step through bits 39 to 47.
    uint64_t entry = table(top)[(address >> paging_geometry.top_shift) & 511];
    if (paging_geometry.five_level) {
        if (!(entry & PTE_PRESENT)) return {};
        entry = table(entry)[(address >> 39) & 511];
    }
    // At the start of each pass, entry comes from the level above shift. The pass for shift 30
    // therefore looks at a fourth-level entry, which can't be a large page.
    for (uint32_t shift = 30; shift >= 12; shift -= 9) {
        if (!(entry & PTE_PRESENT)) return {};
        // The entry was read one level up, so its size is 9 bits more than shift: 1 GiB when shift
        // is 21 and 2 MiB when it is 12.
        if (shift != 30 && (entry & PTE_LARGE)) return {entry, 1ull << (shift + 9)};
        entry = table(entry)[(address >> shift) & 511];
    }
    if (!(entry & PTE_PRESENT)) return {};
    return {entry, PAGE};
}

// Identity: the leaf maps the address's own frame.
bool identity_mapped(uint64_t top, uint64_t address) {
    translation t = translate(top, address);
    // Bits below the page size are dropped on both sides: 0x12345678 in a 2 MiB page compares as
    // 0x12200000. The size test must come first, because with size 0 both masks become 0 and an
    // unmapped address would compare equal.
    return t.size && (t.entry & ADDRESS_BITS & ~(t.size - 1)) == (address & ~(t.size - 1));
}

// Sets up a four-level, unencrypted machine with empty tables and a captured console. The code
// under test keeps its state in globals, so they are set before each test, and those that could
// disturb other tests are restored afterwards.
struct IdentityTablesTest : ::testing::Test {
    HardwareModels hw;
    boot_params *params = nullptr;
    std::vector<void *> blocks;
    uint8_t *area = host_page_table_area;

    void SetUp() override {
        host_cpu_reset();
        host_cpu_tables = {};
        paging_geometry = {0, 39, 1};
        physical_address_mask = 0x000fffffffffffffull;
        encryption_mask = 0;
        sev_status = 0;
        identity_mapping = {};
        identity_page_buffer = {};
        spurious_nmi_count = 0;
        // The area outlives a single test, and leftover entries would look like existing mappings.
        memset(area, 0, PAGE_TABLE_AREA_PAGES * PAGE);
        params = (boot_params *)aligned(PAGE, sizeof(boot_params));
        memset(params, 0, sizeof(*params));
        early_console = {};
        // Must match the UART model's base, or console output would not reach hw.uart.transmitted.
        early_console.serial_base = 0x3F8;
        port_io = {};
        hw.install();
        host_image.start = 0x1000000;
        host_image.end = 0x1300000;
    }
    void TearDown() override {
        for (void *block : blocks) free(block);
        // prepare_identity_tables() stored the address of params, which has just been freed.
        boot_params_ptr = nullptr;
        early_console = {};
        port_io = {};
        encryption_mask = 0;
        paging_geometry = {0, 39, 1};
        physical_address_mask = 0x000fffffffffffffull;
    }
    // Returns zeroed memory that TearDown frees. Zeroing matters for pages used as tables, where a
    // zero entry means not present.
    void *aligned(size_t alignment, size_t size) {
        // The size is rounded up to a multiple of the alignment, as C11 first required of
        // aligned_alloc.
        void *block = aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
        memset(block, 0, size);
        blocks.push_back(block);
        return block;
    }
    uint64_t host_page() { return (uint64_t)(uintptr_t)aligned(PAGE, PAGE); }
    uint64_t area_page(uint32_t n) { return (uint64_t)(uintptr_t)(area + n * PAGE); }

    // The startup head's six tables: the first 4 GiB in 2 MiB pages.
    void build_head_tables() {
        uint64_t *top = (uint64_t *)area;
        // 0x7 sets the present, writable and user bits.
        top[0] = area_page(1) | 0x7;
        for (uint64_t i = 0; i < 4; i++) table(area_page(1))[i] = area_page(2 + i) | 0x7;
        // The four second-level tables are adjacent pages, so one index runs through all of them:
        // 2048 entries of 2 MiB make 4 GiB. 0x183 is present, writable, large and global.
        for (uint64_t i = 0; i < 2048; i++) table(area_page(2))[i] = (i * MIB2) | 0x183;
        host_cpu.cr3 = area_page(0);
    }
    std::string console() const { return hw.uart.transmitted; }
};

TEST_F(IdentityTablesTest, ReusesTheHeadTablesAndMapsWhatTheBootNeeds) {
    build_head_tables();
    std::string line = "console=ttyS0";
    char *command_line = (char *)aligned(16, 64);
    strcpy(command_line, line.c_str());
    // A host address can exceed 32 bits, so the pointer is split over the two header fields.
    params->hdr.cmd_line_ptr = (uint32_t)(uintptr_t)command_line;
    params->ext_cmd_line_ptr = (uint32_t)((uintptr_t)command_line >> 32);

    prepare_identity_tables(params);

    // CR3 already names a table in the area, so the hierarchy is extended in place and the top
    // stays the same.
    EXPECT_EQ(identity_mapping.top, area_page(0));
    EXPECT_EQ(host_cpu.cr3, area_page(0));
    EXPECT_EQ(identity_page_buffer.base, area_page(HEAD_TABLE_PAGES));
    // The area has 32 pages and the head tables use the first six, which leaves 26 for new tables.
    EXPECT_EQ(identity_page_buffer.size, 26 * PAGE);
    EXPECT_EQ(boot_params_ptr, params);
    // The head's 4 GiB keep their own entries.
    EXPECT_EQ(translate(area_page(0), 0x12345678).entry, 0x12200000ull | 0x183);
    // The last 2 MiB page below 4 GiB. The flags are still 0x183 and not LARGE_LEAF_FLAGS, so the
    // entry was not rewritten.
    EXPECT_EQ(translate(area_page(0), 0xfff00000).entry, 0xffe00000ull | 0x183);
    // 0x7ff is the last offset of a 2048-byte command line range. The block is shorter, but the
    // address is only translated, never read.
    for (uint64_t address : {(uint64_t)(uintptr_t)params, (uint64_t)(uintptr_t)command_line + 0x7ff}) {
        EXPECT_TRUE(identity_mapped(area_page(0), address)) << std::hex << address;
        EXPECT_EQ(translate(area_page(0), address).entry & 0xfff, LARGE_LEAF_FLAGS);
    }
}

TEST_F(IdentityTablesTest, BuildsAFreshHierarchyUnderForeignTables) {
    // A zeroed top table outside the area stands for another loader's tables.
    uint64_t loader_top = host_page();
    host_cpu.cr3 = loader_top;
    host_image.start = 0x7f000000;
    host_image.end = 0x7f000000 + 0x86000;

    prepare_identity_tables(params);

    EXPECT_EQ(identity_mapping.top, area_page(0));
    EXPECT_EQ(host_cpu.cr3, area_page(0));
    EXPECT_EQ(identity_page_buffer.base, area_page(0));
    // Nothing in the area is in use yet, so all 32 pages are available and the first one taken
    // becomes the top table.
    EXPECT_EQ(identity_page_buffer.size, 32 * PAGE);
    // The foreign table is left as it was; new entries go only into the area.
    for (uint64_t i = 0; i < 512; i++) EXPECT_EQ(table(loader_top)[i], 0u);
    EXPECT_TRUE(identity_mapped(area_page(0), 0x7f000000));
    // The last byte of the image. The whole image lies in one 2 MiB page, so the next page, at
    // 0x7f200000, stays unmapped.
    EXPECT_TRUE(identity_mapped(area_page(0), 0x7f085fff));
    EXPECT_FALSE(identity_mapped(area_page(0), 0x7f200000));
    EXPECT_TRUE(identity_mapped(area_page(0), (uint64_t)(uintptr_t)params));
    // No command line: its range starts at 0, and [0, 2 MiB) is mapped.
    EXPECT_TRUE(identity_mapped(area_page(0), 0));
    EXPECT_TRUE(identity_mapped(area_page(0), MIB2 - 1));
    EXPECT_FALSE(identity_mapped(area_page(0), MIB2));
    // New top- and fourth-level entries carry bit 58; table entries 0x63.
    uint64_t top_entry = table(area_page(0))[(host_image.start >> 39) & 511];
    // The mask leaves bit 58 and the low 12 bits, so the table's address doesn't enter the
    // comparison.
    EXPECT_EQ(top_entry & (PTE_IGNORED_58 | 0xfff), PTE_IGNORED_58 | TABLE_ENTRY_FLAGS);
    EXPECT_EQ(translate(area_page(0), 0).entry & 0xfff, LARGE_LEAF_FLAGS);
}

TEST_F(IdentityTablesTest, MapsEverySetupDataNodeRoundedOutTo2MiB) {
    uint64_t loader_top = host_page();
    host_cpu.cr3 = loader_top;
    // Three nodes, each with a payload; the chain starts at the page.
    std::vector<setup_data *> nodes;
    for (uint32_t len : {8u, 0x1000u, 0x300000u}) nodes.push_back((setup_data *)aligned(64, sizeof(setup_data) + len));
    for (size_t i = 0; i < nodes.size(); i++) {
        nodes[i]->type = 1;
        nodes[i]->len = i == 0 ? 8 : i == 1 ? 0x1000 : 0x300000;
        // A next of 0 ends the chain.
        nodes[i]->next = i + 1 < nodes.size() ? (uint64_t)(uintptr_t)nodes[i + 1] : 0;
    }
    params->hdr.setup_data = (uint64_t)(uintptr_t)nodes[0];

    prepare_identity_tables(params);

    for (setup_data *node : nodes) {
        // len counts the payload only, so the header is added to find the end of the node.
        uint64_t start = (uint64_t)(uintptr_t)node, end = start + sizeof(setup_data) + node->len;
        // Checks the start of the first 2 MiB page, the node's last byte and the end of the last
        // page. The third node is longer than 2 MiB, so it needs more than one page.
        EXPECT_TRUE(identity_mapped(area_page(0), start & ~(MIB2 - 1)));
        EXPECT_TRUE(identity_mapped(area_page(0), end - 1));
        EXPECT_TRUE(identity_mapped(area_page(0), ((end + MIB2 - 1) & ~(MIB2 - 1)) - 1));
    }
}

// The set-up maps the confidential-computing blob and its CPUID page into
// the tables it loads, under SEV-SNP only. The blob lies in the low-memory
// model, the CPUID page at 3 GiB; the command line is away from both, so
// nothing else maps them.
TEST_F(IdentityTablesTest, MapsTheSnpBlobAndItsCpuidPageIntoTheLoadedTables) {
    constexpr uint64_t BLOB = 0x80000, CPUID_PAGE = 0xc0000000;
    struct Case {
        const char *name;
        uint64_t sev_status;
        bool blob_mapped;
    };
    const Case cases[] = {
        {"no SEV", 0, false},
        {"SEV-ES without SNP", SEV_STATUS_SEV | SEV_STATUS_ES, false},
        {"SEV-SNP", SEV_STATUS_SEV | SEV_STATUS_ES | SEV_STATUS_SNP, true},
    };
    char *command_line = (char *)aligned(16, 64);
    strcpy(command_line, "console=ttyS0");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        memset(area, 0, PAGE_TABLE_AREA_PAGES * PAGE);
        host_cpu.cr3 = host_page();
        params->hdr.cmd_line_ptr = (uint32_t)(uintptr_t)command_line;
        params->ext_cmd_line_ptr = (uint32_t)((uintptr_t)command_line >> 32);
        cc_blob *blob = reinterpret_cast<cc_blob *>(host_low_memory + BLOB);
        *blob = {};
        blob->magic = CC_BLOB_MAGIC;
        blob->cpuid_address = CPUID_PAGE;
        blob->cpuid_length = 0x1000;
        params->cc_blob_address = (uint32_t)BLOB;
        sev_status = c.sev_status;

        prepare_identity_tables(params);

        EXPECT_EQ(host_cpu.cr3, identity_mapping.top);
        EXPECT_EQ(identity_mapped(identity_mapping.top, BLOB), c.blob_mapped);
        EXPECT_EQ(identity_mapped(identity_mapping.top, CPUID_PAGE + 0xfff), c.blob_mapped);
        EXPECT_TRUE(identity_mapped(identity_mapping.top, (uint64_t)(uintptr_t)command_line));
        *blob = {};
        sev_status = 0;
    }
}

TEST_F(IdentityTablesTest, LoopingSetupDataChainEndsAndItsNodesAreMapped) {
    host_cpu.cr3 = host_page();
    // Two nodes naming each other: the walk ends at the node bound.
    auto *a = (setup_data *)aligned(64, sizeof(setup_data) + 8);
    auto *b = (setup_data *)aligned(64, sizeof(setup_data) + 8);
    *a = {(uint64_t)(uintptr_t)b, 1, 8};
    *b = {(uint64_t)(uintptr_t)a, 1, 8};
    params->hdr.setup_data = (uint64_t)(uintptr_t)a;

    prepare_identity_tables(params);

    EXPECT_TRUE(identity_mapped(area_page(0), (uint64_t)(uintptr_t)a));
    EXPECT_TRUE(identity_mapped(area_page(0), (uint64_t)(uintptr_t)b));
    // Without a console the chain is left for the decompressor to cut.
    EXPECT_EQ(b->next, (uint64_t)(uintptr_t)a);
}

TEST_F(IdentityTablesTest, FiveLevelHierarchies) {
    paging_geometry = {1, 48, 512};
    // The head's tables under a 5-level top whose entry 0 names them.
    build_head_tables();
    // The last page of the area becomes the fifth-level table, away from the six pages that
    // build_head_tables() fills.
    uint64_t top5 = area_page(PAGE_TABLE_AREA_PAGES - 1);
    table(top5)[0] = area_page(0) | 0x67;
    host_cpu.cr3 = top5;

    prepare_identity_tables(params);

    EXPECT_EQ(identity_mapping.top, top5);
    // The same 26 pages as with four levels: the head tables were recognized below the additional
    // level.
    EXPECT_EQ(identity_page_buffer.size, 26 * PAGE);
    EXPECT_TRUE(identity_mapped(top5, 0x12345678));
    EXPECT_TRUE(identity_mapped(top5, (uint64_t)(uintptr_t)params));
}

TEST_F(IdentityTablesTest, ExhaustedBufferIsReportedAndStops) {
    mapping_descriptor d = {};
    // The fields are base, size and bytes used, so this buffer can supply a single page.
    page_buffer buffer = {host_page(), PAGE, 0};
    d.alloc_page = take_table_page;
    d.context = &buffer;
    d.leaf_flags = LARGE_LEAF_FLAGS;
    uint64_t top = host_page();
    // One page is enough for the third level of [0, 2 MiB) but not for
    // the second level too.
    EXPECT_EQ(kernel_ident_mapping_init(&d, top, 0, MIB2), ERR_NO_MEMORY);
    // An empty buffer answers 0, which the mapping code turns into ERR_NO_MEMORY.
    EXPECT_EQ(take_table_page(&buffer), 0u);

    // Makes the drained buffer the global one, so that map_identity_range() meets the same failure
    // and has to halt.
    identity_mapping = d;
    identity_mapping.top = top;
    // Even a one-byte range needs a second-level table for its GiB, and no page is left for it.
    EXPECT_TRUE(halts([] { map_identity_range(GIB, GIB + 1); }));
    EXPECT_NE(console().find("Error: kernel_ident_mapping_init() failed\r\n"), std::string::npos);
    EXPECT_NE(console().find(" -- System halted"), std::string::npos);
}

TEST_F(IdentityTablesTest, ExistingMappingsAreNeverReplaced) {
    mapping_descriptor d = {};
    page_buffer buffer = {(uint64_t)(uintptr_t)aligned(PAGE, 8 * PAGE), 8 * PAGE, 0};
    d.alloc_page = take_table_page;
    d.context = &buffer;
    d.leaf_flags = LARGE_LEAF_FLAGS;
    uint64_t top = host_page();
    // Maps [0, 8 MiB), which fills the first four entries of one second-level table.
    ASSERT_EQ(kernel_ident_mapping_init(&d, top, 0, 4 * MIB2), 0);
    uint64_t *second = table(table(table(top)[0])[0]);
    second[1] = 0x123400000ull | 0x1e3;  // someone else's mapping
    // An empty slot beside the foreign one shows that the second run does fill gaps.
    second[2] = 0;
    ASSERT_EQ(kernel_ident_mapping_init(&d, top, 0, 4 * MIB2), 0);
    EXPECT_EQ(second[1], 0x123400000ull | 0x1e3);
    EXPECT_EQ(second[2], 2 * MIB2 | LARGE_LEAF_FLAGS);
    EXPECT_EQ(buffer.used, 2 * PAGE);  // no new tables the second time
}

std::vector<uint64_t> released_pages;
// Only notes the page and frees nothing, so the order can be checked and the tables can still be
// read after the release.
void record_release(uint64_t page, void *) { released_pages.push_back(page); }

TEST_F(IdentityTablesTest, ReleaseFreesLowerLevelsBeforeTheTop) {
    mapping_descriptor d = {};
    page_buffer buffer = {(uint64_t)(uintptr_t)aligned(PAGE, 16 * PAGE), 16 * PAGE, 0};
    d.alloc_page = take_table_page;
    d.free_page = record_release;
    d.context = &buffer;
    d.leaf_flags = LARGE_LEAF_FLAGS;
    uint64_t top = host_page();
    // Two third-level tables (below and above 512 GiB), three second-level ones.
    ASSERT_EQ(kernel_ident_mapping_init(&d, top, 0, MIB2), 0);
    // 3 GiB shares the first third-level table and adds one page, while 1 TiB has another
    // top-level entry and adds two. With the two pages of the first call that makes five.
    ASSERT_EQ(kernel_ident_mapping_init(&d, top, 3 * GIB, 3 * GIB + MIB2), 0);
    ASSERT_EQ(kernel_ident_mapping_init(&d, top, 1ull << 40, (1ull << 40) + MIB2), 0);
    ASSERT_EQ(buffer.used, 5 * PAGE);

    released_pages.clear();
    release_identity_tables(&d, top);

    // The five tables from the buffer and the top, which was allocated separately and must come
    // last.
    ASSERT_EQ(released_pages.size(), 6u);
    EXPECT_EQ(released_pages.back(), top);
    std::vector<uint64_t> tables(released_pages.begin(), released_pages.end() - 1);
    std::sort(tables.begin(), tables.end());
    // Sorted, the pages must be the buffer's first five in sequence, so none was missed or
    // released twice.
    for (uint64_t i = 0; i < 5; i++) EXPECT_EQ(tables[i], buffer.base + i * PAGE);
    // A table is released only after every table it names.
    auto position = [&](uint64_t page) { return std::find(released_pages.begin(), released_pages.end(), page); };
    uint64_t third_low = table(top)[0] & ADDRESS_BITS;
    // Entries 0 and 3 of the low third-level table name the second-level tables for 0 and 3 GiB;
    // both must go before it.
    EXPECT_LT(position(table(third_low)[0] & ADDRESS_BITS), position(third_low));
    EXPECT_LT(position(table(third_low)[3] & ADDRESS_BITS), position(third_low));
}

// ---- attribute changes -------------------------------------------------------------

struct AttributeTest : IdentityTablesTest {
    uint8_t *region = nullptr;  // a real, 2 MiB-aligned host region
    uint64_t base = 0;

    void SetUp() override {
        IdentityTablesTest::SetUp();
        // The alignment lets a single 2 MiB leaf cover exactly this region.
        region = (uint8_t *)aligned(MIB2, MIB2);
        base = (uint64_t)(uintptr_t)region;
        // An empty foreign top makes prepare_identity_tables() build a fresh hierarchy, with the
        // whole area to draw tables from.
        host_cpu.cr3 = host_page();
        prepare_identity_tables(params);
        map_identity_range(base, base + MIB2);
    }
};

TEST_F(AttributeTest, SplitsA2MiBPageAndChangesOnePage) {
    uint64_t page = base + 0x5000;
    ASSERT_EQ(translate(identity_mapping.top, page).size, MIB2);
    uint32_t writes = host_cpu.cr3_writes;

    // The address lies 0x10 bytes into the page, so the function has to find the page that
    // contains it.
    ASSERT_EQ(mark_page_not_present(page + 0x10), 0);

    // 512 entries of 4 KiB with the leaf flags except the large-page bit;
    // only the one page lost its present bit.
    for (uint64_t i = 0; i < 512; i++) {
        uint64_t address = base + i * PAGE;
        translation t = translate(identity_mapping.top, address);
        if (address == page) {
            EXPECT_EQ(t.size, 0u);
            continue;
        }
        ASSERT_EQ(t.size, PAGE) << i;
        // Each small entry maps its own 4 KiB of the old page and keeps the other flags.
        EXPECT_EQ(t.entry, address | (LARGE_LEAF_FLAGS & ~PTE_LARGE)) << i;
    }
    // A CR3 write drops cached non-global translations; the split and the change together must
    // cause at least two.
    EXPECT_GE(host_cpu.cr3_writes, writes + 2);
}

TEST_F(AttributeTest, IndexesTheTopLevelByTheAddressAbove512GiB) {
    // Host heap addresses lie far above 512 GiB. A mapping with the same
    // low 39 address bits in the first 512 GiB must stay untouched.
    ASSERT_GE(base, 1ull << 39);
    // Keeps the low 39 bits, so the alias differs from base only in its top-level index. A walk
    // that ignored that index would change the alias instead.
    uint64_t alias = base & ((1ull << 39) - 1);
    map_identity_range(alias, alias + MIB2);
    ASSERT_EQ(translate(identity_mapping.top, alias).size, MIB2);

    ASSERT_EQ(mark_page_not_present(base + 0x3000), 0);

    // Still one 2 MiB page, so the split happened only in the hierarchy below base's own top-level
    // entry.
    EXPECT_EQ(translate(identity_mapping.top, alias).size, MIB2);
    EXPECT_TRUE(identity_mapped(identity_mapping.top, alias + 0x3000));
    EXPECT_EQ(translate(identity_mapping.top, base + 0x3000).size, 0u);
    // The neighboring page was split off too but remains present.
    EXPECT_EQ(translate(identity_mapping.top, base + 0x4000).size, PAGE);
}

TEST_F(AttributeTest, EncryptionChangesFlushThePageAndTouchOneEntry) {
    encryption_mask = 1ull << 47;
    identity_mapping.leaf_flags |= encryption_mask;
    // The last page of the region, used to see that the rest keeps its encryption bit.
    uint64_t other = base + 0x200000 - PAGE;
    // The 2 MiB page as the identity map would hold it under SEV.
    uint64_t *second = table(table(table(identity_mapping.top)[(base >> 39) & 511])[(base >> 30) & 511]);
    // Only the leaf gets the bit. In a table entry, table() would take bit 47 as part of the
    // address and follow a wrong pointer.
    second[(base >> 21) & 511] |= encryption_mask;

    // The first change splits the 2 MiB page. The split passes the encryption bit on to the small
    // entries, and then only this one loses it.
    ASSERT_EQ(mark_page_decrypted(base + 0x7000), 0);
    EXPECT_EQ(host_cpu_tables.flushed_pages, std::vector<uint64_t>{base + 0x7000});
    EXPECT_EQ(translate(identity_mapping.top, base + 0x7000).entry & encryption_mask, 0u);
    EXPECT_EQ(translate(identity_mapping.top, other).entry & encryption_mask, encryption_mask);

    ASSERT_EQ(mark_page_encrypted(base + 0x7000), 0);
    EXPECT_EQ(translate(identity_mapping.top, base + 0x7000).entry & encryption_mask, encryption_mask);
    // Setting the bit again flushes the page a second time, just as clearing it did.
    EXPECT_EQ(host_cpu_tables.flushed_pages.size(), 2u);
}

TEST_F(AttributeTest, NoPageForTheSplit) {
    // Marks the buffer as used up, so no table can be taken for the split.
    identity_page_buffer.used = identity_page_buffer.size;
    EXPECT_EQ(mark_page_not_present(base), ERR_NO_MEMORY);
    // A failed split leaves the large page in place, so the region stays mapped.
    EXPECT_EQ(translate(identity_mapping.top, base).size, MIB2);
}

// ---- page faults and NMIs ------------------------------------------------------------

struct PageFaultCase {
    uint64_t error_code;
    // True when the handler maps the address and returns, false when it reports the fault and
    // halts.
    bool served;
};

TEST_F(IdentityTablesTest, PageFaultOutcomes) {
    host_cpu.cr3 = host_page();
    prepare_identity_tables(params);
    const PageFaultCase cases[] = {
        {0x0, true},   // read of a page not present
        {0x2, true},   // write
        {0x10, true},  // instruction fetch
        {0x1, false},  // protection violation
        {0x4, false},  // user mode
        {0x8, false},  // reserved bit
        {0x3, false},
    };
    uint64_t address = 0x40000000;
    for (const PageFaultCase &c : cases) {
        // Moves on by 256 MiB, so each case faults in a 2 MiB range that no earlier case has
        // mapped.
        address += 0x10000000;
        hw.uart.transmitted.clear();
        // An offset inside the 2 MiB page, so the handler has to round the address down before
        // mapping.
        host_cpu_tables.cr2 = address + 0x12345;
        exception_frame frame = {};
        frame.rip = host_image.start + 0x4321;
        bool halted = halts([&] { handle_boot_page_fault(&frame, c.error_code); });
        EXPECT_EQ(halted, !c.served) << c.error_code;
        // A refused fault must not leave a mapping behind either.
        EXPECT_EQ(identity_mapped(identity_mapping.top, address + 0x12345), c.served) << c.error_code;
        if (c.served) continue;
        char expected[256];
        // CR2 is reported rounded down to 2 MiB, so address appears without the 0x12345. RIP is
        // reported relative to the image start, which leaves 0x4321.
        snprintf(expected, sizeof(expected),
                 "Unexpected page-fault:\r\nError Code: %016llx\r\nCR2: 0x%016llx\r\n"
                 "RIP relative to _head: 0x0000000000004321\r\n\r\n\r\nStopping.\r\n\r\n\r\n -- System halted",
                 (unsigned long long)c.error_code, (unsigned long long)address);
        EXPECT_EQ(console(), expected) << c.error_code;
    }
}

TEST_F(IdentityTablesTest, PageFaultWithoutTablePagesStops) {
    host_cpu.cr3 = host_page();
    prepare_identity_tables(params);
    identity_page_buffer.used = identity_page_buffer.size;
    // Just below 512 GiB, in a GiB that has no second-level table yet, so serving the fault needs
    // a page that the buffer can't give.
    host_cpu_tables.cr2 = 0x7654321000ull;
    exception_frame frame = {};
    EXPECT_TRUE(halts([&] { handle_boot_page_fault(&frame, 0); }));
    EXPECT_NE(console().find("Error: kernel_ident_mapping_init() failed"), std::string::npos);
}

TEST_F(IdentityTablesTest, PageFaultThatMappingCannotCureStops) {
    // A 4 KiB page unmapped inside a mapped 2 MiB range would fault again
    // at once; the handler stops instead of returning into the loop.
    uint8_t *region = (uint8_t *)aligned(MIB2, MIB2);
    uint64_t base = (uint64_t)(uintptr_t)region;
    host_cpu.cr3 = host_page();
    prepare_identity_tables(params);
    map_identity_range(base, base + MIB2);
    ASSERT_EQ(mark_page_not_present(base + PAGE), 0);
    // The error code 0 used below would normally be served, but the range already has a table here
    // and mapping it again changes nothing.
    host_cpu_tables.cr2 = base + PAGE + 8;
    exception_frame frame = {};
    EXPECT_TRUE(halts([&] { handle_boot_page_fault(&frame, 0); }));
    // rfind with position 0 matches only at the beginning, so the report must be the first thing
    // printed.
    EXPECT_EQ(console().rfind("Unexpected page-fault:", 0), 0u) << console();
}

TEST_F(IdentityTablesTest, PageFaultBeforeTheIdentityMapIsLoadedStops) {
    // Still on a loader's tables: what the handler maps lands in the new
    // hierarchy, which the processor does not use yet.
    uint64_t loader_top = host_page();
    // Sets up by hand the state a mapping needs, but without loading the new top into CR3.
    identity_mapping.alloc_page = take_table_page;
    identity_mapping.context = &identity_page_buffer;
    identity_mapping.leaf_flags = LARGE_LEAF_FLAGS;
    identity_page_buffer = {area_page(0), 32 * PAGE, 0};
    // The first page of the buffer becomes the top table, which differs from the one in CR3.
    identity_mapping.top = take_table_page(&identity_page_buffer);
    host_cpu.cr3 = loader_top;
    host_cpu_tables.cr2 = 0x76543210;
    exception_frame frame = {};
    EXPECT_TRUE(halts([&] { handle_boot_page_fault(&frame, 0); }));
    EXPECT_EQ(console().rfind("Unexpected page-fault:", 0), 0u) << console();
}

TEST_F(IdentityTablesTest, FaultOnTheReleasedGhcbPageStops) {
    // The boot GHCB page unmapped on release: its split 2 MiB range keeps
    // the other 511 pages, and a touch of the page itself stops.
    uint64_t ghcb = (uint64_t)(uintptr_t)early_ghcb_page;
    // The start of the 2 MiB page that holds the GHCB page.
    uint64_t range = ghcb & ~(MIB2 - 1);
    host_cpu.cr3 = host_page();
    prepare_identity_tables(params);
    // One 4 KiB page is requested, but the mapping is rounded out to 2 MiB, so the next call has
    // to split it.
    map_identity_range(ghcb, ghcb + PAGE);
    ASSERT_EQ(mark_page_not_present(ghcb), 0);
    for (uint64_t page = range; page < range + MIB2; page += PAGE)
        EXPECT_EQ(translate(identity_mapping.top, page).size, page == ghcb ? 0 : PAGE) << std::hex << page;

    host_cpu_tables.cr2 = ghcb + 0x10;
    exception_frame frame = {};
    frame.rip = host_image.start + 0x100;
    // Error code 0x2, a write to a page not present, is served at other addresses; here the
    // address decides, and the report has its own first line.
    EXPECT_TRUE(halts([&] { handle_boot_page_fault(&frame, 0x2); }));
    char expected[128];
    // CR2 is again the rounded address, so the start of the range is expected and not the page
    // itself.
    snprintf(expected, sizeof(expected),
             "Page-fault on GHCB page:\r\nError Code: 0000000000000002\r\nCR2: 0x%016llx\r\n",
             (unsigned long long)range);
    EXPECT_EQ(console().rfind(expected, 0), 0u) << console();
}

TEST_F(IdentityTablesTest, NmisAreCountedAndReported) {
    exception_frame frame = {};
    // With a count of 0 nothing is printed.
    report_spurious_nmis();
    EXPECT_EQ(console(), "");
    for (int i = 0; i < 3; i++) count_spurious_nmi(&frame, 0);
    EXPECT_EQ(spurious_nmi_count, 3u);
    report_spurious_nmis();
    EXPECT_EQ(console(), "Spurious early NMIs ignored: 3\r\n");
}

// ---- the interrupt descriptor table ------------------------------------------------

struct gate_view {
    // The complete 64-bit address, which the descriptor stores in three pieces.
    uint64_t handler;
    uint16_t selector;
    uint8_t type;
};

gate_view gate(uint32_t vector) {
    // Gates are 16 bytes in 64-bit mode. The handler address is in bytes 0 to 1, 6 to 7 and 8 to
    // 11, the selector in bytes 2 to 3 and the type in byte 5.
    const uint8_t *g = (const uint8_t *)(uintptr_t)host_cpu_tables.idt_base + 16 * vector;
    uint64_t handler = g[0] | (uint64_t)g[1] << 8 | (uint64_t)g[6] << 16 | (uint64_t)g[7] << 24;
    uint32_t high;
    memcpy(&high, g + 8, 4);
    return {handler | (uint64_t)high << 32, (uint16_t)(g[2] | g[3] << 8), g[5]};
}

TEST_F(IdentityTablesTest, InterruptDescriptorTableStages) {
    install_early_idt();
    // The limit is the last valid offset: 32 gates of 16 bytes make 512, less one.
    EXPECT_EQ(host_cpu_tables.idt_limit, 0x1ff);
    EXPECT_EQ(gate(29).handler, (uint64_t)(uintptr_t)vc_entry_stub_early);
    EXPECT_EQ(gate(29).selector, 0x10);
    // A present 64-bit trap gate for privilege level 0.
    EXPECT_EQ(gate(29).type, 0x8f);
    // A type of 0 has no present bit, so page faults have no handler at this stage.
    EXPECT_EQ(gate(14).type, 0);

    install_main_idt();
    EXPECT_EQ(gate(14).handler, (uint64_t)(uintptr_t)page_fault_entry_stub);
    EXPECT_EQ(gate(2).handler, (uint64_t)(uintptr_t)nmi_entry_stub);
    EXPECT_EQ(gate(14).type, 0x8f);
    EXPECT_EQ(gate(29).handler, 0u);  // not an SEV-ES guest
    for (uint32_t v : {0u, 1u, 3u, 8u, 13u, 31u}) EXPECT_EQ(gate(v).type, 0) << v;

    // Now the guest counts as SEV-ES, and installing the table again fills gate 29 with the main
    // handler, not the early one.
    sev_status = 0x3;
    install_main_idt();
    EXPECT_EQ(gate(29).handler, (uint64_t)(uintptr_t)vc_entry_stub_main);

    drop_boot_exception_handling();
    // Base and limit of 0 leave no gate to use, so the boot handlers can no longer be reached.
    EXPECT_EQ(host_cpu_tables.idt_base, 0u);
    EXPECT_EQ(host_cpu_tables.idt_limit, 0);
}

}  // namespace

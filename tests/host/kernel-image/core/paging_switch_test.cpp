// The paging-depth switch against a processor model and a simulated first
// MiB: the depth it wants, where it borrows low memory, the tables it hands
// the trampoline, and that the borrowed memory comes back byte for byte.
#include <vector>

#include "boot-page-fixture.h"
#include "kernel-image/core/cc/sev.h"
#include "kernel-image/core/paging-switch.h"

namespace {

// Runs switch_paging_depth on the host against a simulated processor and low memory. SetUp
// installs a trampoline hook that copies the two borrowed pages at the moment of the call, because
// the switch puts the old bytes back before it returns. A test sets CPUID, CR3, CR4, the command
// line and the e820 entries, calls run, and then compares the captured copy, final_table, the
// registers and paging_geometry. The globals outlive a test, so SetUp and TearDown both put them
// back to the 4-level state.
constexpr uint32_t LA57_BIT = 1u << 16;

struct PagingSwitchTest : BootPageTest {
    // Page alignment keeps the low 12 bits of these addresses zero, so flags can be OR-ed in and
    // expected values compared exactly.
    alignas(4096) uint64_t final_table[512] = {};
    alignas(4096) uint64_t current_top[512] = {};
    alignas(4096) uint64_t first_level4[512] = {};

    // What the trampoline saw when it was called.
    static inline std::vector<uint8_t> seen_area;
    // The hook's lambda captures nothing, so whatever it records has to be static.
    static inline uint64_t seen_code, seen_table;

    void SetUp() override {
        BootPageTest::SetUp();
        paging_geometry = {0, 39, 1};
        encryption_mask = 0;
        seen_area.clear();
        seen_code = seen_table = 0;
        host_cpu.trampoline_hook = [](uint64_t code, uint64_t table) {
            seen_code = code;
            seen_table = table;
            // Two pages: the top-level table first, the trampoline's code in the page after it.
            seen_area.assign(host_low_memory + table, host_low_memory + table + 0x2000);
        };
        // An EFI-entered machine with RAM up to the EBDA, unless a test says otherwise.
        params.efi_info.efi_loader_signature = 0x34364c45;
        add_e820(0, 0x9fc00, 1);
        add_e820(0x100000, 0x7ff00000, 1);
    }
    void TearDown() override {
        encryption_mask = 0;
        paging_geometry = {0, 39, 1};
        BootPageTest::TearDown();
    }
    // Appends at the current count; the caller keeps that count within the table.
    void add_e820(uint64_t addr, uint64_t size, uint32_t type) {
        params.e820_table[params.e820_entries++] = {addr, size, type};
    }
    // Leaf 7 gets its bit even when max_leaf is 6, so a switch that ignored the maximum would
    // wrongly see LA57.
    void offer_la57(bool la57, uint32_t max_leaf = 7) {
        host_cpu_set_leaf(0, 0, {max_leaf, 0, 0, 0});
        host_cpu_set_leaf(7, 0, {0, 0, la57 ? LA57_BIT : 0, 0});
    }
    // The page number is added because 0x1000 * 7 is 0 modulo 256: without it each page would hold
    // the same bytes, and a restore from the wrong page would go unnoticed. With it, page 0 starts
    // with 0 and page 1 with 1.
    void fill_low_memory() {
        for (uint64_t i = 0; i < HOST_LOW_MEMORY_SIZE; i++) host_low_memory[i] = (uint8_t)(i * 7 + (i >> 12));
    }
    bool low_memory_intact() const {
        for (uint64_t i = 0; i < HOST_LOW_MEMORY_SIZE; i++)
            if (host_low_memory[i] != (uint8_t)(i * 7 + (i >> 12))) return false;
        return true;
    }
    void run() { switch_paging_depth(&params, address_of(final_table)); }
};

// The trampoline is expected to run exactly when entered_five_level and wants_five_level differ.
struct DepthCase {
    const char *name;
    const char *line;  // nullptr: no command line
    bool la57_offered;
    uint32_t max_leaf;
    bool entered_five_level;
    bool wants_five_level;
};

TEST_F(PagingSwitchTest, WantedDepth) {
    const DepthCase cases[] = {
        {"no LA57, 4-level", "quiet", false, 7, false, false},
        {"LA57 offered", "quiet", true, 7, false, true},
        {"no command line keeps 4-level", nullptr, true, 7, false, false},
        {"no5lvl", "quiet no5lvl", true, 7, false, false},
        {"no5lvl only as a whole word", "no5lvlx", true, 7, false, true},
        {"leaf 7 is not read below a maximum of 7", "quiet", true, 6, false, false},
        {"entered in 5-level with no5lvl", "no5lvl", true, 7, true, false},
        {"entered in 5-level, kept", "quiet", true, 7, true, true},
    };
    for (const DepthCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Calls are counted per case, and the geometry left by the previous case must not pass for
        // this one's result.
        host_cpu_reset();
        paging_geometry = {0, 39, 1};
        offer_la57(c.la57_offered, c.max_leaf);
        host_cpu.cr4 = c.entered_five_level ? CR4_LA57 : 0;
        std::memset(first_level4, 0, sizeof(first_level4));
        // Leaving 5-level needs a valid entry 0, since the level-4 table behind it becomes the new
        // top.
        current_top[0] = address_of(first_level4) | 0x63;
        host_cpu.cr3 = address_of(current_top);
        if (c.line)
            set_command_line(c.line);
        else
            params.hdr.cmd_line_ptr = params.ext_cmd_line_ptr = 0;
        fill_low_memory();

        run();
        EXPECT_EQ(paging_geometry.five_level, c.wants_five_level ? 1u : 0u);
        // Each level resolves 9 bits above the 12-bit page offset: 12 + 3 * 9 = 39 for four
        // levels, 12 + 4 * 9 = 48 for five.
        EXPECT_EQ(paging_geometry.top_shift, c.wants_five_level ? 48u : 39u);
        EXPECT_EQ(paging_geometry.level4_entries, c.wants_five_level ? 512u : 1u);
        bool switched = c.entered_five_level != c.wants_five_level;
        EXPECT_EQ(host_cpu.trampoline_calls, switched ? 1u : 0u);
        EXPECT_EQ(((host_cpu.cr4 & CR4_LA57) != 0), c.wants_five_level);
        // Without a switch CR3 must keep the table it was entered with, even though final_table
        // was supplied.
        EXPECT_EQ(host_cpu.cr3, switched ? address_of(final_table) : address_of(current_top));
        EXPECT_TRUE(low_memory_intact());
    }
}

// base_kib and ebda_segment are the BIOS words at 0x413 and 0x40e; expected is the lower of the
// two borrowed pages.
struct AreaCase {
    const char *name;
    bool efi;
    uint16_t base_kib, ebda_segment;
    std::vector<e820_entry> e820;
    uint64_t expected;
};

TEST_F(PagingSwitchTest, AreaChoice) {
    // The area is the 0x2000 bytes below the chosen end. An EBDA segment of 0x9e00 is address
    // 0x9e000, giving 0x9c000; base memory of 0x200 KiB ends at 0x80000, giving 0x7e000. The e820
    // walk runs from the last entry down: 0x9d000 + 0x1800 rounds down to 0x9e000, which leaves
    // only one page in that entry, so the earlier one ending at 0x20000 gives 0x1e000.
    const AreaCase cases[] = {
        {"EFI: below 0x9f000", true, 0, 0, {{0x1000, 0x9ec00, 1}}, 0x9d000},
        {"base memory capped to 0x9f000, EBDA not below it", false, 0x27f, 0x9fc0, {{0x1000, 0x9ec00, 1}}, 0x9d000},
        {"EBDA below base memory", false, 0x27f, 0x9e00, {{0, 0x9fc00, 1}}, 0x9c000},
        {"an EBDA at 0x20000 is ignored", false, 0x200, 0x2000, {{0, 0x9fc00, 1}}, 0x7e000},
        {"base memory below 128 KiB is not believed", false, 0x40, 0, {{0, 0x9fc00, 1}}, 0x9d000},
        {"base memory above 0x9f000 is capped", false, 0x280, 0, {{0, 0x9fc00, 1}}, 0x9d000},
        {"no RAM below the limit", true, 0, 0, {{0, 0x9fc00, 2}, {0x100000, 0x100000, 1}}, 0x9d000},
        {"the last RAM entry below the limit wins",
         true,
         0,
         0,
         {{0x1000, 0x20000, 1}, {0x40000, 0x10000, 1}, {0x60000, 0x1000, 2}, {0x100000, 0x100000, 1}},
         0x4e000},
        {"an entry too small for 8 KiB is skipped", true, 0, 0, {{0x10000, 0x10000, 1}, {0x9d000, 0x1800, 1}}, 0x1e000},
        {"an entry ending below 8 KiB ends the walk", true, 0, 0, {{0x10000, 0x10000, 1}, {0, 0x1000, 1}}, 0x9d000},
        {"the end is rounded down to a page", true, 0, 0, {{0x10000, 0x2fff, 1}}, 0x10000},
    };
    for (const AreaCase &c : cases) {
        SCOPED_TRACE(c.name);
        offer_la57(true);
        // The previous case ended in 5-level; with CR4 left as it was, this one would need no
        // switch and the hook would not run.
        host_cpu.cr4 = 0;
        host_cpu.cr3 = address_of(current_top);
        host_cpu.trampoline_calls = 0;
        set_command_line("quiet");
        params.efi_info.efi_loader_signature = c.efi ? 0x34364c45 : 0;
        params.e820_entries = 0;
        for (const e820_entry &e : c.e820) add_e820(e.addr, e.size, e.type);
        std::memset(host_low_memory, 0, sizeof(host_low_memory));
        put<uint16_t>(host_low_memory + 0x413, c.base_kib);
        put<uint16_t>(host_low_memory + 0x40e, c.ebda_segment);

        run();
        // Fatal, because without a call seen_table would still hold the previous case's address.
        ASSERT_EQ(host_cpu.trampoline_calls, 1u);
        EXPECT_EQ(seen_table, c.expected);
        EXPECT_EQ(seen_code, c.expected + 0x1000);
    }
}

TEST_F(PagingSwitchTest, AnE820CountPastTheTableIsCut) {
    params.e820_entries = 0;
    for (int i = 0; i < 128; i++) add_e820(0x200000 + i * 0x1000, 0x1000, 2);
    // The only RAM entry sits in the last slot, so it is found only if the count of 200 is cut to
    // exactly 128. It ends at 0x40000, hence 0x3e000.
    params.e820_table[127] = {0x30000, 0x10000, 1};
    params.e820_entries = 200;  // more than the page holds
    offer_la57(true);
    host_cpu.cr3 = address_of(current_top);
    set_command_line("quiet");
    run();
    EXPECT_EQ(seen_table, 0x3e000u);
}

TEST_F(PagingSwitchTest, GoingToFiveLevelPutsTheCurrentHierarchyUnderEntryZero) {
    offer_la57(true);
    encryption_mask = 1ull << 51;
    // CR3 carries flags and the encryption bit beside the address; neither may leak into entry 0
    // of the new table.
    host_cpu.cr3 = address_of(current_top) | encryption_mask | 0x18;  // PWT and PCD set
    set_command_line("quiet");
    fill_low_memory();
    run();

    // The copies below read both pages, and the vector is empty if the hook never ran.
    ASSERT_EQ(seen_area.size(), 0x2000u);
    uint64_t table[512];
    std::memcpy(table, seen_area.data(), sizeof(table));
    EXPECT_EQ(table[0], address_of(current_top) | 0x67);
    for (int i = 1; i < 512; i++) ASSERT_EQ(table[i], 0u) << i;

    // The code page: the patched template, zeros after it.
    const uint8_t *code = seen_area.data() + 0x1000;
    uint32_t jump;
    std::memcpy(&jump, code + paging_trampoline_patch_offset, 4);
    uint32_t template_jump;
    std::memcpy(&template_jump, paging_trampoline + paging_trampoline_patch_offset, 4);
    // The template's jump target is relative to its own start, so the patch adds the address of
    // the code page, 0x9e000 with the default memory map.
    EXPECT_EQ(jump, template_jump + (uint32_t)seen_code);
    EXPECT_EQ(std::memcmp(code, paging_trampoline, paging_trampoline_patch_offset), 0);
    // Low memory was filled with a pattern, so zeros here show that the page was cleared before
    // the template went in.
    for (int i = paging_trampoline_length; i < 0x1000; i++) ASSERT_EQ(code[i], 0) << i;

    // The borrowed table disappears with the restore, so its contents must live on in final_table
    // and CR3 must point there.
    EXPECT_EQ(std::memcmp(final_table, table, sizeof(table)), 0);
    EXPECT_EQ(host_cpu.cr3, address_of(final_table));
    EXPECT_TRUE(low_memory_intact());
}

TEST_F(PagingSwitchTest, GoingToFourLevelCopiesTheFirstFourthLevelTable) {
    offer_la57(true);
    encryption_mask = 1ull << 47;
    // Distinct entries make a shifted or partial copy show up.
    for (int i = 0; i < 512; i++) first_level4[i] = 0x1000000ull * i | 0xe3;
    current_top[0] = address_of(first_level4) | encryption_mask | 0x67;
    // A decoy: only entry 0 may be followed. Both CR3 and entry 0 carry the encryption bit, which
    // has to be masked off before either is used as an address.
    current_top[1] = 0xdead000 | 0x63;
    host_cpu.cr3 = address_of(current_top) | encryption_mask;
    host_cpu.cr4 = CR4_LA57;
    set_command_line("no5lvl");
    fill_low_memory();
    run();

    ASSERT_EQ(seen_area.size(), 0x2000u);
    EXPECT_EQ(std::memcmp(seen_area.data(), first_level4, 4096), 0);
    EXPECT_EQ(std::memcmp(final_table, first_level4, 4096), 0);
    EXPECT_EQ(host_cpu.cr3, address_of(final_table));
    EXPECT_EQ(host_cpu.cr4 & CR4_LA57, 0u);
    EXPECT_EQ(paging_geometry.five_level, 0u);
    EXPECT_TRUE(low_memory_intact());
}

TEST_F(PagingSwitchTest, SanitisesAndPublishesThePage) {
    offer_la57(false);
    // Cleared first, so that the pointer checked below can only come from this run.
    boot_params_ptr = nullptr;
    // A nonzero sentinel marks the page as not cleaned by the loader: acpi_rsdp_addr is then
    // wiped, while the setup header and the e820 count must survive.
    params.sentinel = 0xff;
    params.acpi_rsdp_addr = 0x1234;
    params.hdr.ramdisk_size = 77;
    run();
    EXPECT_EQ(boot_params_ptr, &params);
    EXPECT_EQ(params.sentinel, 0);
    EXPECT_EQ(params.acpi_rsdp_addr, 0u);
    EXPECT_EQ(params.hdr.ramdisk_size, 77u);
    EXPECT_EQ(params.e820_entries, 2);
}

}  // namespace

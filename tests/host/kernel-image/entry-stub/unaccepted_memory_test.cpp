// The unaccepted-memory table of the firmware path: reuse, creation and
// refusal before the exit, and the recording of unaccepted ranges after it,
// with the pieces the bitmap cannot describe accepted at once by a TDX module.
#include <cstring>
#include <vector>

#include "cc-sim.h"
#include "efi/guids.h"
#include "entry-stub-test.h"
#include "kernel-image/core/cc/accept-memory.h"
#include "kernel-image/entry-stub/firmware-call.h"
#include "kernel-image/entry-stub/unaccepted-memory.h"

namespace {

// Checks how the entry stub keeps track of memory that a TDX guest must accept before use. The
// tests hand prepare_unaccepted_table a firmware memory map and look at the configuration table it
// installs or reuses, which it publishes in active_unaccepted_table. note_unaccepted_range works
// from that global, so several tests point it at a table built in a local vector instead of going
// through the firmware. Results are read back through two fixture helpers: bits() for the units
// left for later and accepted() for the pages the simulated module took at once.
constexpr uint64_t K4 = 0x1000, M1 = 0x100000, M2 = 0x200000;

// The storage is made of 64-bit words for alignment: five words ahead of the descriptors, then six
// words, or 48 bytes, for each of 16 descriptors. add does not check for space, so a map must stay
// within 16 entries.
struct MemoryMap {
    std::vector<uint64_t> storage = std::vector<uint64_t>(5 + 6 * 16, 0);
    boot_memmap_table *table() { return reinterpret_cast<boot_memmap_table *>(storage.data()); }
    uint64_t count = 0;
    MemoryMap &add(uint32_t type, uint64_t start, uint64_t bytes) {
        boot_memmap_table *t = table();
        t->DescriptorSize = 48;
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = type;
        d.PhysicalStart = start;
        d.NumberOfPages = bytes / K4;
        // The stride is the 48 bytes announced in DescriptorSize, while the copy covers just the
        // structure, which is shorter. Code that stepped by sizeof would misread the second entry.
        // The count goes up after the copy: a second add writes at byte 48 and leaves a
        // MemoryMapSize of 96.
        memcpy(t->descriptors + count * 48, &d, sizeof d);
        t->MemoryMapSize = ++count * 48;
        return *this;
    }
};

EFI_STATUS EFIAPI refuse_install(const EFI_GUID *, void *) { return EFI_OUT_OF_RESOURCES; }

struct UnacceptedMemoryTest : EntryStubTest {
    CcSim platform;
    UnacceptedMemoryTest() { platform.give_tdx_cpuid(); }
    const unaccepted_memory_table *installed() const {
        return static_cast<const unaccepted_memory_table *>(fw.config_table(UNACCEPTED_MEMORY_TABLE_GUID));
    }
    // The ranges the TDX module accepted, merged.
    std::vector<std::pair<uint64_t, uint64_t>> accepted() const {
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        // Merging looks at the last range alone, so it relies on the pages coming in ascending
        // order. Pages 0x100000 and 0x101000 give one range, 0x100000 to 0x102000.
        for (uint64_t page : platform.accepted) {
            if (!ranges.empty() && ranges.back().second == page)
                ranges.back().second += K4;
            else
                ranges.push_back({page, page + K4});
        }
        return ranges;
    }
    std::vector<uint64_t> bits() const {
        std::vector<uint64_t> set;
        const unaccepted_memory_table *t = active_unaccepted_table;
        // Bit numbers count from the table's base, and the scan stops at bitmap_bytes. A table
        // must be active before this is called.
        for (uint64_t i = 0; i < t->bitmap_bytes * 8; i++)
            if (t->bitmap[i / 64] >> (i % 64) & 1) set.push_back(i);
        return set;
    }
};

TEST_F(UnacceptedMemoryTest, NoUnacceptedMemoryInstallsNoTable) {
    MemoryMap map;
    map.add(EfiConventionalMemory, 0, 64 * M1);
    EXPECT_EQ(prepare_unaccepted_table(map.count, map.table()), EFI_SUCCESS);
    EXPECT_EQ(installed(), nullptr);
    EXPECT_EQ(active_unaccepted_table, nullptr);
}

TEST_F(UnacceptedMemoryTest, CreatedTableSpansTheUnacceptedRangesInWholeWords) {
    MemoryMap map;
    map.add(EfiUnacceptedMemoryType, 0x100000000, 0x80000000).add(EfiConventionalMemory, 0, M2);
    map.add(EfiUnacceptedMemoryType, 0x200000000, M2);
    ASSERT_EQ(prepare_unaccepted_table(map.count, map.table()), EFI_SUCCESS);
    const unaccepted_memory_table *t = installed();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t, active_unaccepted_table);
    EXPECT_EQ(t->version, 1u);
    EXPECT_EQ(t->unit_bytes, M2);
    EXPECT_EQ(t->base, 0x100000000u);
    // The ranges run from 0x100000000 to 0x200200000, which is 0x801 units of 2 MiB. That many
    // bits need 0x101 bytes, and whole 64-bit words make it 0x108. The conventional memory at 0
    // must not pull the base down.
    EXPECT_EQ(t->bitmap_bytes, 0x101u);
    bool found = false;
    for (const auto &block : fw.memory.live_pool())
        if (block.address == t) {
            found = true;
            EXPECT_EQ(block.type, EfiACPIReclaimMemory);
            EXPECT_GE(block.size, 24u + 0x108u);  // the bitmap's last word lies inside
        }
    EXPECT_TRUE(found);
    for (uint64_t w = 0; w < 0x108 / 8; w++) EXPECT_EQ(t->bitmap[w], 0u) << w;
}

TEST_F(UnacceptedMemoryTest, ReusedAndRefusedTables) {
    struct Case {
        const char *name;
        uint32_t version, unit;
        EFI_STATUS status;
        uint64_t base = 0x40000000;
    } cases[] = {{"version 1 is used as installed", 1, 0x400000, EFI_SUCCESS},
                 {"version 2", 2, M2, EFI_UNSUPPORTED},
                 {"unit 0", 1, 0, EFI_UNSUPPORTED},
                 {"unit of part of a page", 1, 0x800, EFI_UNSUPPORTED},
                 // Its bits would stand for units that straddle the ones a
                 // range is aligned to: the last piece of a range would get
                 // neither a bit nor an acceptance.
                 {"base between units", 1, M2, EFI_UNSUPPORTED, 0x40000000 + K4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The active table is a global, so a case would otherwise start with the table of the case
        // before it.
        reset_entry_stub_state();
        system_table = fw.st;
        std::vector<uint64_t> storage(4, 0);
        auto *t = reinterpret_cast<unaccepted_memory_table *>(storage.data());
        *t = {c.version, c.unit, c.base, 8};
        ASSERT_EQ(fw.st->BootServices->InstallConfigurationTable(&UNACCEPTED_MEMORY_TABLE_GUID, t), EFI_SUCCESS);
        MemoryMap map;
        map.add(EfiUnacceptedMemoryType, 0, 64 * M1);
        fw.con_out.clear_capture();
        EXPECT_EQ(prepare_unaccepted_table(map.count, map.table()), c.status);
        EXPECT_EQ(installed(), t);
        EXPECT_EQ(active_unaccepted_table, c.status == EFI_SUCCESS ? t : nullptr);
        // Each refusal prints this one message, including those where the version is right and the
        // unit or base is not.
        EXPECT_EQ(console().find("Unknown version of unaccepted memory table") != std::string::npos,
                  c.status != EFI_SUCCESS);
        EXPECT_EQ(t->bitmap_bytes, 8u);
        // Installing a null pointer removes the entry. It has to go before the storage behind it
        // is freed at the end of this turn.
        fw.st->BootServices->InstallConfigurationTable(&UNACCEPTED_MEMORY_TABLE_GUID, nullptr);
    }
}

TEST_F(UnacceptedMemoryTest, AllocationAndInstallFailures) {
    MemoryMap map;
    map.add(EfiUnacceptedMemoryType, 0, 64 * M1);
    // This failure hits one allocation; the second call below has to get its memory to reach the
    // install step.
    fw.memory.fail_nth_allocation = 1;
    EXPECT_EQ(prepare_unaccepted_table(map.count, map.table()), EFI_OUT_OF_RESOURCES);
    EXPECT_NE(console().find("Failed to allocate unaccepted memory config table"), std::string::npos);
    EXPECT_EQ(active_unaccepted_table, nullptr);

    fw.st->BootServices->InstallConfigurationTable = refuse_install;
    EXPECT_EQ(prepare_unaccepted_table(map.count, map.table()), EFI_OUT_OF_RESOURCES);
    EXPECT_NE(console().find("Failed to install unaccepted memory config table!"), std::string::npos);
    EXPECT_EQ(active_unaccepted_table, nullptr);
    // The table allocated before the refused install must have been given back.
    EXPECT_EQ(fw.memory.leak_report(), "");
}

// The bitmap's 8 bytes cover 64 units of 2 MiB, so 0 to 128 MiB. Ranges of 2 and 3 MiB are
// accepted whole, even one that fills a unit exactly, while 4 MiB of aligned memory is recorded.
// For 1 MiB to 6 MiB the head up to 2 MiB is accepted and the rest becomes units 1 and 2.
TEST_F(UnacceptedMemoryTest, RangesAreRecordedOrAcceptedAtOnce) {
    struct Case {
        const char *name;
        uint64_t start, end;
        std::vector<std::pair<uint64_t, uint64_t>> accepted;
        std::vector<uint64_t> bits;  // units from base 0
    } cases[] = {
        {"5 MiB at 1 MiB", M1, 6 * M1, {{M1, M2}}, {1, 2}},
        {"5 MiB at 2 MiB", M2, 7 * M1, {{6 * M1, 7 * M1}}, {1, 2}},
        {"3 MiB", M2, 5 * M1, {{M2, 5 * M1}}, {}},
        {"two aligned units are recorded", 4 * M2, 6 * M2, {}, {4, 5}},
        {"2 MiB aligned", 4 * M2, 5 * M2, {{4 * M2, 5 * M2}}, {}},
        {"beyond the bitmap's end", 62 * M2, 66 * M2, {{64 * M2, 66 * M2}}, {62, 63}},
        {"wholly above the bitmap", 70 * M2, 72 * M2, {{70 * M2, 72 * M2}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> storage(4, 0);
        auto *t = reinterpret_cast<unaccepted_memory_table *>(storage.data());
        *t = {1, (uint32_t)M2, 0, 8};
        active_unaccepted_table = t;
        platform.accepted.clear();
        note_unaccepted_range(c.start, c.end);
        EXPECT_EQ(accepted(), c.accepted);
        EXPECT_EQ(bits(), c.bits);
    }
}

TEST_F(UnacceptedMemoryTest, ARangeBelowTheBaseIsAcceptedUpToIt) {
    std::vector<uint64_t> storage(4, 0);
    auto *t = reinterpret_cast<unaccepted_memory_table *>(storage.data());
    *t = {1, (uint32_t)M2, 8 * M2, 8};
    active_unaccepted_table = t;
    // Units 4 to 7 lie below the base and have no bit, so they are accepted. Units 8 to 11 become
    // bits 0 to 3.
    note_unaccepted_range(4 * M2, 12 * M2);
    EXPECT_EQ(accepted(), (std::vector<std::pair<uint64_t, uint64_t>>{{4 * M2, 8 * M2}}));
    EXPECT_EQ(bits(), (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST_F(UnacceptedMemoryTest, RangesThatRunPastTheTopOfMemory) {
    // A descriptor whose end wraps past 2^64 names no memory: the table is
    // sized without it, and recording it neither accepts nor sets a bit (it
    // once set bits far outside the bitmap).
    MemoryMap map;
    map.add(EfiUnacceptedMemoryType, 0x100000000, 64 * M1);
    EFI_MEMORY_DESCRIPTOR wrapping{};
    wrapping.Type = EfiUnacceptedMemoryType;
    wrapping.PhysicalStart = 0xfffffffffff00000;
    wrapping.NumberOfPages = 0xfffffffffffffull;  // ends at start - 4 KiB
    memcpy(map.table()->descriptors + map.count * 48, &wrapping, sizeof wrapping);
    map.table()->MemoryMapSize = ++map.count * 48;
    ASSERT_EQ(prepare_unaccepted_table(map.count, map.table()), EFI_SUCCESS);
    ASSERT_NE(installed(), nullptr);
    EXPECT_EQ(installed()->base, 0x100000000u);
    EXPECT_EQ(installed()->bitmap_bytes, 4u);

    // Both ends wrap: the first to 0x100000, the second to 4 KiB below the start.
    note_unaccepted_range(0xfffffffffff00000, 0xfffffffffff00000 + 0x200000);
    note_unaccepted_range(0xfffffffffff00000, 0xfffffffffff00000 + wrapping.NumberOfPages * K4);
    EXPECT_EQ(accepted(), (std::vector<std::pair<uint64_t, uint64_t>>{}));
    EXPECT_EQ(bits(), (std::vector<uint64_t>{}));

    // A reused table whose coverage reaches past 2^64 covers up to there: a
    // range in its last 8 MiB gets bits, and only the partial unit at the
    // very top is accepted at once.
    std::vector<uint64_t> storage(4, 0);
    // One bitmap byte stands for 16 MiB, but the base is 8 MiB below 2^64. Units 0 to 2 end at
    // 0xffffffffffe00000; the range stops 4 KiB short of the top, so its last unit is not whole.
    auto *t = reinterpret_cast<unaccepted_memory_table *>(storage.data());
    *t = {1, (uint32_t)M2, 0xffffffffff800000, 1};
    active_unaccepted_table = t;
    platform.accepted.clear();
    note_unaccepted_range(0xffffffffff800000, 0xfffffffffffff000);
    EXPECT_EQ(accepted(), (std::vector<std::pair<uint64_t, uint64_t>>{{0xffffffffffe00000, 0xfffffffffffff000}}));
    EXPECT_EQ(bits(), (std::vector<uint64_t>{0, 1, 2}));
}

TEST_F(UnacceptedMemoryTest, WithoutATableTheRangeIsAcceptedAtOnce) {
    note_unaccepted_range(0, 8 * M2);
    EXPECT_EQ(accepted(), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 8 * M2}}));
}

}  // namespace

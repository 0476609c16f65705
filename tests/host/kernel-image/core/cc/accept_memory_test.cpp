// Memory acceptance: TDX page acceptance with its size fallback, the
// platform choice, the unaccepted-memory table lookup through the boot
// parameter page and the bitmap walk against a per-bit reference model.
#include <cstring>
#include <random>
#include <vector>

#include "../boot-page-fixture.h"
#include "../halt-seam.h"
#include "cc-sim.h"
#include "efi/guids.h"
#include "kernel-image/core/cc/accept-memory.h"
#include "kernel-image/core/cc/bitmap.h"
#include "kernel-image/core/cc/sev.h"
#include "kernel-image/core/cc/tdx.h"

namespace {

constexpr uint64_t K4 = 0x1000, M2 = 0x200000, G1 = 0x40000000;

struct AcceptTest : BootPageTest {
    CcSim sim;
    void SetUp() override {
        BootPageTest::SetUp();
        active_unaccepted_table = nullptr;
        accept_platform = {};
        sev_status = 0;
        snp_detected = 0;
        svsm_vmpl = 0;
    }
    void TearDown() override {
        active_unaccepted_table = nullptr;
        BootPageTest::TearDown();
    }
};

TEST_F(AcceptTest, TdxAcceptsInTheLargestSizeThatWorks) {
    struct Case {
        const char *name;
        uint64_t start, end;
        std::set<std::pair<uint64_t, int>> refused;
        bool result;
        std::vector<std::pair<uint64_t, int>> calls;
    };
    std::vector<std::pair<uint64_t, int>> three_gib;
    three_gib.push_back({G1, 2});  // refused, then 2 MiB steps up to 2 GiB
    for (uint64_t a = G1; a < 2 * G1; a += M2) three_gib.push_back({a, 1});
    three_gib.push_back({2 * G1, 2});
    three_gib.push_back({3 * G1, 2});
    const Case cases[] = {
        {"empty range", 5 * K4, 5 * K4, {}, true, {}},
        {"start past end", 6 * K4, 5 * K4, {}, true, {}},
        {"4 KiB pages up to a 2 MiB boundary",
         M2 - 2 * K4,
         M2 + M2,
         {},
         true,
         {{M2 - 2 * K4, 0}, {M2 - K4, 0}, {M2, 1}}},
        {"3 GiB with the first 1 GiB refused", G1, 4 * G1, {{G1, 2}}, true, three_gib},
        {"2 MiB and 4 KiB refused", M2, 2 * M2, {{M2, 1}, {M2, 0}}, false, {{M2, 1}, {M2, 0}}},
        {"unaligned end", 0, K4 + 0x800, {}, false, {{0, 0}}},
        {"unaligned start", 0x800, 2 * K4, {}, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim.accepts.clear();
        sim.accepted.clear();
        sim.accept_refused = c.refused;
        EXPECT_EQ(accept_range_with_tdx(c.start, c.end), c.result);
        EXPECT_EQ(sim.accepts, c.calls);
    }
}

TEST_F(AcceptTest, PlatformIsDetectedOnceAndAnUnknownOneStops) {
    sim.give_tdx_cpuid();
    accept_memory_range(0, K4);
    EXPECT_TRUE(sim.accepted.count(0));
    host_cpu_reset();  // no signature any more: the cached answer still holds
    accept_memory_range(K4, 2 * K4);
    EXPECT_TRUE(sim.accepted.count(K4));

    accept_platform = {};
    EXPECT_TRUE(halts([] { accept_memory_range(0, K4); }));
    EXPECT_NE(printed().find("Cannot accept memory: unknown platform"), std::string::npos);
}

TEST_F(AcceptTest, TdxRefusalStopsWithItsMessage) {
    sim.give_tdx_cpuid();
    sim.accept_refused = {{0, 0}};
    EXPECT_TRUE(halts([] { accept_memory_range(0, K4); }));
    EXPECT_NE(printed().find("TDX: Failed to accept memory"), std::string::npos);
}

TEST_F(AcceptTest, SnpMakesTheRangePrivatePageByPage) {
    sim.give_sev_cpuid();
    sim.msr[MSR_SEV_STATUS] = 7;
    sev_status = 7;
    accept_memory_range(0x10000, 0x12000);
    std::vector<std::string> expected = {"psc private 65536", "validate 65536 1", "psc private 69632",
                                         "validate 69632 1"};
    EXPECT_EQ(sim.page_log, expected);
}

// A system table and configuration table of the firmware, named by efi_info.
struct FirmwareTables {
    std::vector<uint8_t> system_table = std::vector<uint8_t>(0x78, 0);
    std::vector<uint8_t> entries;
    void add(const EFI_GUID &guid, const void *table) {
        std::vector<uint8_t> e(24, 0);
        memcpy(e.data(), &guid, 16);
        put(e.data() + 16, address_of(table));
        entries.insert(entries.end(), e.begin(), e.end());
    }
    void publish(boot_params &params) {
        put(system_table.data() + 0x68, (uint64_t)(entries.size() / 24));
        put(system_table.data() + 0x70, address_of(entries.data()));
        params.efi_info.efi_loader_signature = 0x34364c45;
        params.efi_info.efi_systab = (uint32_t)address_of(system_table.data());
        params.efi_info.efi_systab_hi = (uint32_t)(address_of(system_table.data()) >> 32);
    }
};

// A table with room for `words` bitmap words.
std::vector<uint64_t> make_table(uint32_t version, uint32_t unit, uint64_t base, uint64_t bitmap_bytes, size_t words) {
    std::vector<uint64_t> storage(3 + words, 0);
    auto *t = reinterpret_cast<unaccepted_memory_table *>(storage.data());
    t->version = version;
    t->unit_bytes = unit;
    t->base = base;
    t->bitmap_bytes = bitmap_bytes;
    return storage;
}

unaccepted_memory_table *as_table(std::vector<uint64_t> &storage) {
    return reinterpret_cast<unaccepted_memory_table *>(storage.data());
}

TEST_F(AcceptTest, TableLookupThroughTheBootParameters) {
    FirmwareTables fw;
    EXPECT_FALSE(find_unaccepted_memory_table());  // no EFI signature

    fw.publish(params);
    EXPECT_FALSE(find_unaccepted_memory_table());  // no such table

    auto good = make_table(1, M2, 0, 8, 1);
    fw.add(UNACCEPTED_MEMORY_TABLE_GUID, good.data());
    fw.publish(params);
    EXPECT_TRUE(find_unaccepted_memory_table());
    EXPECT_EQ(active_unaccepted_table, as_table(good));

    struct Refused {
        const char *name;
        uint32_t version, unit;
    } refused[] = {{"version 2", 2, M2}, {"unit 0", 1, 0}, {"unit not whole pages", 1, 0x1800}};
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.name);
        FirmwareTables other;
        auto bad = make_table(r.version, r.unit, 0, 8, 1);
        other.add(UNACCEPTED_MEMORY_TABLE_GUID, bad.data());
        other.publish(params);
        hw.uart.transmitted.clear();
        EXPECT_TRUE(halts([] { find_unaccepted_memory_table(); }));
        EXPECT_NE(printed().find("Unknown version of unaccepted memory table"), std::string::npos);
    }
}

TEST_F(AcceptTest, WalkAcceptsRunsAndClearsTheirBits) {
    sim.give_tdx_cpuid();
    auto storage = make_table(1, M2, 16 * M2, 8, 1);
    unaccepted_memory_table *t = as_table(storage);
    active_unaccepted_table = t;
    struct Case {
        const char *name;
        uint64_t bits, start, size;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;  // in units from the base
        uint64_t bits_after;
    } cases[] = {
        {"bits 3-5 and 9", 0x238, 16 * M2, 16 * M2, {{3, 6}, {9, 10}}, 0},
        {"below the base", 0x238, 0, 16 * M2 - K4, {}, 0x238},
        {"starts before the base", 0x3, 0, 17 * M2, {{0, 1}}, 0x2},
        {"a partly touched unit is accepted whole", 0x6, 17 * M2 + K4, K4, {{1, 2}}, 0x4},
        {"past the coverage", 1ull << 63, 16 * M2 + 63 * M2, 10 * M2, {{63, 64}}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        t->bitmap[0] = c.bits;
        sim.accepted.clear();
        sim.accepts.clear();
        accept_pending_range(c.start, c.size);
        std::set<uint64_t> expected;
        for (auto [from, to] : c.ranges)
            for (uint64_t a = 16 * M2 + from * M2; a < 16 * M2 + to * M2; a += K4) expected.insert(a);
        EXPECT_EQ(sim.accepted, expected);
        EXPECT_EQ(t->bitmap[0], c.bits_after);
    }
    active_unaccepted_table = nullptr;
    sim.accepts.clear();
    accept_pending_range(0, 1ull << 40);
    EXPECT_TRUE(sim.accepts.empty());
}

// Random bitmaps, units and ranges against a per-bit model: every set bit in
// the range is accepted exactly once (a run in one call), its bit cleared,
// and nothing outside is touched.
TEST_F(AcceptTest, WalkMatchesAPerBitReferenceModel) {
    sim.give_tdx_cpuid();
    std::mt19937_64 random(15);
    for (int round = 0; round < 300; round++) {
        uint64_t unit = K4 << (random() % 4);
        uint64_t bitmap_bytes = 1 + random() % 40;
        size_t words = (bitmap_bytes + 7) / 8;
        uint64_t base = (random() % 64) * unit;
        auto storage = make_table(1, (uint32_t)unit, base, bitmap_bytes, words);
        unaccepted_memory_table *t = as_table(storage);
        for (size_t w = 0; w < words; w++) t->bitmap[w] = random() & random();
        uint64_t bits = bitmap_bytes * 8;
        std::vector<uint64_t> before(t->bitmap, t->bitmap + words);
        uint64_t start = random() % (base + bits * unit + 4 * unit);
        uint64_t size = random() % (bits * unit + 2 * unit);
        active_unaccepted_table = t;
        sim.accepted.clear();
        sim.accepts.clear();
        accept_pending_range(start, size);

        std::set<uint64_t> expected_pages;
        std::vector<uint64_t> expected_bitmap = before;
        for (uint64_t i = 0; i < bits; i++) {
            uint64_t unit_start = base + i * unit, unit_end = unit_start + unit;
            bool touched = unit_end > start && unit_start < start + size;
            if (!touched || !(before[i / 64] >> (i % 64) & 1)) continue;
            for (uint64_t a = unit_start; a < unit_end; a += K4) expected_pages.insert(a);
            expected_bitmap[i / 64] &= ~(1ull << (i % 64));
        }
        ASSERT_EQ(sim.accepted, expected_pages) << "round " << round;
        ASSERT_EQ(std::vector<uint64_t>(t->bitmap, t->bitmap + words), expected_bitmap) << "round " << round;
    }
    active_unaccepted_table = nullptr;
}

TEST_F(AcceptTest, TdxPortAccessGoesThroughTheHypervisor) {
    sim.give_tdx_cpuid();
    detect_tdx_and_switch_port_io();
    EXPECT_EQ(port_io.read_byte, tdx_port_in_byte);
    io_write_byte(0x41, 0x3f8);
    io_write_word(0x1234, 0x3d4);
    std::vector<std::pair<uint16_t, uint64_t>> writes = {{0x3f8, 0x41}, {0x3d4, 0x1234}};
    EXPECT_EQ(sim.tdx_port_writes, writes);
    sim.port_input = 0x5a;
    EXPECT_EQ(io_read_byte(0x3fd), 0x5a);
    sim.vmcall_status = 1;  // the host refuses: reads give all ones
    EXPECT_EQ(io_read_byte(0x3fd), 0xff);
}

TEST_F(AcceptTest, OrdinaryGuestKeepsThePortInstructions) {
    port_io = {};
    install_default_port_io();
    auto before = port_io.read_byte;
    detect_tdx_and_switch_port_io();
    EXPECT_EQ(port_io.read_byte, before);
}

// The failure report prints through the same hypervisor calls: it must not
// report again from inside itself.
TEST_F(AcceptTest, FailingTdvmcallStopsOnceWithoutRecursion) {
    sim.give_tdx_cpuid();
    detect_tdx_and_switch_port_io();
    sim.vmcall_completion = 0x8000000000000000ull;
    EXPECT_TRUE(halts([] { io_write_byte('x', 0x3f8); }));
    EXPECT_LT(sim.vmcalls, 2000u);
    EXPECT_TRUE(halts([] { stop_on_tdvmcall_failure(); }));
}

}  // namespace

// The entropy routine with each of its sources missing in turn: RDRAND (with
// its retries), the time-stamp counter, and the i8254 through the port table.
#include "boot-page-fixture.h"
#include "kernel-image/core/kaslr.h"

namespace {

// Feature bits of CPUID leaf 1: RDRAND is bit 30 of ECX and the time-stamp counter bit 4 of EDX.
constexpr uint32_t LEAF1_ECX_RDRAND = 1u << 30, LEAF1_EDX_TSC = 1u << 4;

// The routine's published steps, written out independently.
uint64_t rotate_right_7(uint64_t h) { return h >> 7 | h << 57; }

// Hashes 160 bytes of the banner and then the whole 4096-byte page as 8-byte words. Rotating
// before each XOR makes the position of a word count, so two swapped words give a different hash.
uint64_t starting_hash(const boot_params &page) {
    uint64_t h = 0, word;
    for (int i = 0; i < 20; i++) {
        std::memcpy(&word, build_banner + 8 * i, 8);
        h = rotate_right_7(h) ^ word;
    }
    for (int i = 0; i < 512; i++) {
        std::memcpy(&word, (const uint8_t *)&page + 8 * i, 8);
        h = rotate_right_7(h) ^ word;
    }
    return h;
}

// Folds the 128-bit product into 64 bits by adding its halves; the sum may wrap, which is intended
// as plain modulo 2^64 arithmetic.
uint64_t finish(uint64_t h) {
    unsigned __int128 p = (unsigned __int128)h * 0x5d6008cbf3848dd3ull;
    return (uint64_t)(p >> 64) + (uint64_t)p;
}

struct RandomValueTest : BootPageTest {
    void SetUp() override {
        BootPageTest::SetUp();
        // Puts a changing value in the lowest byte of each 8-byte word, so the expected hash
        // depends on the page's contents all along its length.
        for (int i = 0; i < 4096; i += 8) ((uint8_t *)&params)[i] = (uint8_t)(i * 13);
        host_cpu.rdrand_value = 0x0123456789abcdefull;
        host_cpu.tsc = 0x00000a5a5a5a5a5aull;
        hw.pit.count = 0xbeef;
    }
    // Reports a highest leaf of 1 and then sets the two feature bits independently. Until a test
    // calls this, the model describes no features.
    void cpu_with(bool rdrand, bool tsc) {
        host_cpu_set_leaf(0, 0, {1, 0, 0, 0});
        host_cpu_set_leaf(1, 0, {0x306a9, 0, rdrand ? LEAF1_ECX_RDRAND : 0, tsc ? LEAF1_EDX_TSC : 0});
    }
};

// mixed_in gives the value that should be XORed into the starting hash. The last three fields
// count accesses, which shows that a source is left alone when it is missing or not needed.
struct SourceCase {
    const char *name;
    bool rdrand, tsc;
    uint32_t rdrand_failures;
    uint32_t null_count_latches;
    uint64_t (*mixed_in)(const RandomValueTest &);
    uint32_t rdrand_attempts, tsc_reads, pit_latches;
};

uint64_t rdrand_and_tsc(const RandomValueTest &) { return host_cpu.rdrand_value ^ host_cpu.tsc; }
uint64_t tsc_only(const RandomValueTest &) { return host_cpu.tsc; }
uint64_t pit_only(const RandomValueTest &t) { return t.hw.pit.count; }
uint64_t rdrand_only(const RandomValueTest &) { return host_cpu.rdrand_value; }

TEST_F(RandomValueTest, EachSourceMissingInTurn) {
    // RDRAND gets ten attempts: nine failures still yield a value on the tenth, while ten leave
    // only the other sources. The i8254 is read only if neither RDRAND nor the TSC contributed. It
    // is latched again while its count isn't loaded, so three null counts make four latches.
    const SourceCase cases[] = {
        {"RDRAND and the TSC", true, true, 0, 0, rdrand_and_tsc, 1, 1, 0},
        {"RDRAND on its tenth attempt", true, true, 9, 0, rdrand_and_tsc, 10, 1, 0},
        {"RDRAND failing ten times", true, true, 10, 0, tsc_only, 10, 1, 0},
        {"RDRAND without a TSC", true, false, 0, 0, rdrand_only, 1, 0, 0},
        {"no RDRAND", false, true, 0, 0, tsc_only, 0, 1, 0},
        {"neither: the i8254", false, false, 0, 0, pit_only, 0, 0, 1},
        {"the i8254 until its count is loaded", false, false, 0, 3, pit_only, 0, 0, 4},
        {"RDRAND failing, no TSC: the i8254", true, false, 10, 0, pit_only, 10, 0, 1},
    };
    for (const SourceCase &c : cases) {
        SCOPED_TRACE(c.name);
        host_cpu_reset();
        // The feature words are a global that outlives the case, so they are emptied before this
        // case's CPUID leaves are installed.
        cpu_features = {};
        host_cpu.rdrand_value = 0x0123456789abcdefull;
        host_cpu.tsc = 0x00000a5a5a5a5a5aull;
        host_cpu.rdrand_failures = c.rdrand_failures;
        hw.pit = {};
        hw.pit.count = 0xbeef;
        hw.pit.null_count_latches = c.null_count_latches;
        cpu_with(c.rdrand, c.tsc);

        EXPECT_EQ(derive_random_value(), finish(starting_hash(params) ^ c.mixed_in(*this)));
        EXPECT_EQ(host_cpu.rdrand_attempts, c.rdrand_attempts);
        EXPECT_EQ(host_cpu.tsc_reads, c.tsc_reads);
        EXPECT_EQ(hw.pit.latches, c.pit_latches);
    }
}

TEST_F(RandomValueTest, WithoutCpuidTheTimerIsRead) {
    EXPECT_EQ(derive_random_value(), finish(starting_hash(params) ^ 0xbeef));
    EXPECT_EQ(host_cpu.rdrand_attempts, 0u);
}

// The count never reports itself as loaded here, so the wait has to end by its own limit of 1000
// latches. The count read last is then used all the same.
TEST_F(RandomValueTest, AMachineWithoutTheTimerDoesNotHang) {
    hw.pit.null_count_latches = ~0u;
    EXPECT_EQ(derive_random_value(), finish(starting_hash(params) ^ 0xbeef));
    EXPECT_EQ(hw.pit.latches, 1000u);
}

TEST_F(RandomValueTest, ThePortTableIsFilledOnFirstUse) {
    port_io = {};  // the firmware entry path never set it up
    EXPECT_NE(derive_random_value(), 0u);
    EXPECT_EQ(port_io.read_byte, port_read_byte);
}

// The TSC model stands still, so one flipped bit in the page is the only difference between the
// two calls.
TEST_F(RandomValueTest, TheBootParameterPageChangesTheResult) {
    cpu_with(false, true);
    uint64_t first = derive_random_value();
    params.hdr.cmd_line_ptr ^= 1;
    EXPECT_NE(derive_random_value(), first);
}

}  // namespace

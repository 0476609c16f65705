// The #VC handler through the GHCB against the simulated hypervisor: port
// input and output in every width and form, string I/O in pieces of the
// shared buffer, CPUID from the table and from the hypervisor, RDTSC and
// RDTSCP, and every case that ends the guest.
#include <cstring>
#include <functional>
#include <vector>

#include "cc-guest-fixture.h"
#include "kernel-image/core/cc/vc.h"

namespace {

// Fixture for the cases below: a test places instruction bytes with place(), sets registers in
// frame, and runs handle() with an exit code. It then checks what the simulator recorded and how
// frame changed. The same frame carries over between calls, as it would for a guest resuming after
// each #VC.
struct VcTest : CcGuestTest {
    std::vector<uint8_t> code = std::vector<uint8_t>(32, 0x90);
    exception_frame frame{};
    void SetUp() override {
        // The base setup runs first, so the values assigned below are the ones the handler sees.
        CcGuestTest::SetUp();
        sev_status = 3;
        ghcb_protocol_version = 2;
        ghcb_in_use = early_ghcb_page;
        frame = {};
    }
    // Fills the rest of the buffer with NOPs, so a decoder reading past a short instruction finds
    // defined bytes. Only rip changes in the frame; registers from an earlier step stay. At most
    // 32 bytes fit.
    void place(std::vector<uint8_t> bytes) {
        std::fill(code.begin(), code.end(), 0x90);
        std::copy(bytes.begin(), bytes.end(), code.begin());
        frame.rip = address_of(code.data());
    }
    uint64_t rip_advance() const { return frame.rip - address_of(code.data()); }
    // Returns true if the handler ended the guest, false if it came back normally. Tests therefore
    // assert false before they look at registers.
    bool handle(uint64_t exit_code) {
        return halts([&] { handle_vc_with_ghcb(&frame, exit_code); });
    }
};

TEST_F(VcTest, PortInputAndOutput) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        uint64_t rax, rdx;
        // Expected exit information: port in the upper 16 bits, 0x200 for 64-bit addressing, 0x10,
        // 0x20 or 0x40 for operand size, and bit 0 for input. So 0x00600221 is a two-byte input
        // from port 0x60.
        uint64_t info1;
        // Bytes in the order they leave, lowest first: 0x41424344 is sent as "DCBA".
        std::string sent;
        // Input rows see 0x1ff cut to the operand size. One- and two-byte inputs merge into rax
        // (0x...3344 becomes 0x...33ff or 0x...01ff), while a four-byte input zeroes the upper
        // half, as x86 does for 32-bit register writes.
        uint64_t rax_after;
        // Counts prefixes and the immediate port too: 66 e7 e9 is 3.
        uint64_t length;
    } cases[] = {
        {"out dx, al", {0xee}, 0x1234, 0x3f8, 0x03f80210, "\x34", 0x1234, 1},
        {"in al, dx keeps the rest of rax", {0xec}, 0xaabbccdd11223344, 0x3fd, 0x03fd0211, "", 0xaabbccdd112233ff, 1},
        {"in ax, dx keeps the rest of rax",
         {0x66, 0xed},
         0xaabbccdd11223344,
         0x60,
         0x00600221,
         "",
         0xaabbccdd112201ff,
         2},
        {"in eax, dx clears the upper half", {0xed}, 0xaabbccdd11223344, 0x60, 0x00600241, "", 0x1ff, 1},
        {"out dx, ax", {0x66, 0xef}, 0x1234, 0x3d4, 0x03d40220, "\x34\x12", 0x1234, 2},
        {"out dx, eax", {0xef}, 0x41424344, 0x80, 0x00800240, "DCBA", 0x41424344, 1},
        {"in al, 0x80: the port is not sign-extended", {0xe4, 0x80}, 0, 0, 0x00800211, "", 0xff, 2},
        {"out 0x80, al", {0xe6, 0x80}, 0x55, 0, 0x00800210, "\x55", 0x55, 2},
        {"in eax, 0x60", {0xe5, 0x60}, 0, 0, 0x00600241, "", 0x1ff, 2},
        {"out 0xe9, ax", {0x66, 0xe7, 0xe9}, 0x6162, 0, 0x00e90220, "ba", 0x6162, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The records must start empty for each row, because the checks expect exactly one exit
        // and only this row's output.
        sim.ioio_info1.clear();
        sim.port_output.clear();
        place(c.bytes);
        frame.rax = c.rax;
        frame.rdx = c.rdx;
        ASSERT_FALSE(handle(0x7b));
        ASSERT_EQ(sim.ioio_info1.size(), 1u);
        EXPECT_EQ(sim.ioio_info1[0], c.info1);
        EXPECT_EQ(sim.port_output, c.sent);
        EXPECT_EQ(frame.rax, c.rax_after);
        EXPECT_EQ(rip_advance(), c.length);
        EXPECT_EQ(sim.ghcb_versions.back(), 2);
    }
}

TEST_F(VcTest, RepOutsbOf5000BytesTakesThreeExits) {
    std::vector<uint8_t> data(5000);
    // The pattern repeats every 256 bytes, and 2032 is not a multiple of 256, so a piece that
    // restarted at the wrong offset would change the output.
    for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7);
    place({0xf3, 0x6e});
    frame.rsi = address_of(data.data());
    frame.rcx = 5000;
    frame.rdx = 0x3f8;
    std::vector<uint64_t> rips;
    for (int exit = 0; exit < 3; exit++) {
        ASSERT_FALSE(handle(0x7b));
        rips.push_back(rip_advance());
    }
    EXPECT_EQ(sim.ioio_counts, (std::vector<uint64_t>{2032, 2032, 936}));
    // rip stays on the instruction until rcx reaches 0, so the guest would run it again and raise
    // the next exit: 5000 - 2032 - 2032 leaves 936 for the last.
    EXPECT_EQ(rips, (std::vector<uint64_t>{0, 0, 2}));
    EXPECT_EQ(sim.port_output, std::string(data.begin(), data.end()));
    EXPECT_EQ(frame.rcx, 0u);
    EXPECT_EQ(frame.rsi, address_of(data.data()) + 5000);
    // On top of the plain one-byte output bits: 0x4 is string, 0x8 is repeat, and 0xc00 is segment
    // number 3, DS.
    EXPECT_EQ(sim.ioio_info1[0], 0x03f80000u | 0x210 | 0x4 | 0x8 | 0xc00);
}

TEST_F(VcTest, StringIoBackwardsAndIntoMemory) {
    std::vector<uint8_t> data = {1, 2, 3, 4};
    place({0xf3, 0x6e});
    frame.rflags = 0x400;  // DF: from the last byte down
    frame.rsi = address_of(&data[3]);
    frame.rcx = 4;
    ASSERT_FALSE(handle(0x7b));
    EXPECT_EQ(sim.port_output, std::string("\x04\x03\x02\x01", 4));
    // Four steps down from the last byte leave rsi one below data[0].
    EXPECT_EQ(frame.rsi, address_of(&data[3]) - 4);
    EXPECT_EQ(rip_advance(), 2u);

    std::vector<uint16_t> words(3, 0);
    place({0x66, 0xf3, 0x6d});
    // The direction flag from the first half must go, or the words would be stored downwards from
    // words[0].
    frame.rflags = 0;
    frame.rdi = address_of(words.data());
    frame.rcx = 3;
    sim.port_input = 0xbeef;
    ASSERT_FALSE(handle(0x7b));
    EXPECT_EQ(words, (std::vector<uint16_t>{0xbeef, 0xbeef, 0xbeef}));
    EXPECT_EQ(frame.rdi, address_of(words.data()) + 6);
    EXPECT_EQ(sim.ioio_info1.back() & 0x1c0f, 0x0dU);  // input, string, repeat, segment ES
}

TEST_F(VcTest, RepCountFollowsTheAddressSize) {
    std::vector<uint8_t> data(8, 'z');
    // 32-bit addressing: ECX counts, the upper half of RCX stays.
    place({0x67, 0xf3, 0x6e});
    frame.rsi = address_of(data.data());
    frame.rcx = 0x100000005;
    ASSERT_FALSE(handle(0x7b));
    EXPECT_EQ(sim.ioio_counts, (std::vector<uint64_t>{5}));
    EXPECT_EQ(frame.rcx, 0x100000000u);
    EXPECT_EQ(rip_advance(), 3u);
    // Masks out the address-size bits: 0x100 is 32-bit, where instructions without the 0x67 prefix
    // report 0x200.
    EXPECT_EQ(sim.ioio_info1.back() & 0x380, 0x100u);

    // A count of 0 steps over without an exit.
    sim.ioio_counts.clear();
    place({0xf3, 0x6e});
    // Without the 0x67 prefix all of rcx counts, so the 0x100000000 left from above would not be a
    // zero count.
    frame.rcx = 0;
    ASSERT_FALSE(handle(0x7b));
    EXPECT_TRUE(sim.ioio_counts.empty());
    EXPECT_EQ(rip_advance(), 2u);
}

TEST_F(VcTest, CpuidFromTheTableAndFromTheHypervisor) {
    sim.set_cpuid(0x8000001f, 0, {0x1b, 0x33, 0, 0});
    place({0x0f, 0xa2});
    frame.rax = 0x8000001f;
    ASSERT_FALSE(handle(0x72));  // no table: the hypervisor answers
    EXPECT_EQ(frame.rax, 0x1bu);
    EXPECT_EQ(frame.rbx, 0x33u);
    EXPECT_EQ(rip_advance(), 2u);

    // With the table of an SVSM guest (bit 28 patched in), the table answers.
    cpuid_page_copy.count = 1;
    // The entry differs from the hypervisor's answer only in bit 28, so the result shows which
    // source was used.
    cpuid_page_copy.entries[0] = {0x8000001f, 0, 0, 0, 0x1b | 1u << 28, 0x33, 0, 0, 0};
    cpuid_ext_max = 0x8000001f;
    sim.exit_codes.clear();
    place({0x0f, 0xa2});
    // Only EAX selects the leaf; the set upper half must neither spoil the lookup nor survive in
    // the result.
    frame.rax = 0xffffffff8000001full;
    ASSERT_FALSE(handle(0x72));
    EXPECT_EQ(frame.rax, 0x1bu | 1u << 28);
    EXPECT_TRUE(sim.exit_codes.empty());
}

TEST_F(VcTest, TimeStampCounter) {
    place({0x0f, 0x31});
    ASSERT_FALSE(handle(0x6e));
    // The 64-bit counter 0x1122334455667788 comes back split, low half in rax and high half in
    // rdx.
    EXPECT_EQ(frame.rax, 0x55667788u);
    EXPECT_EQ(frame.rdx, 0x11223344u);
    EXPECT_EQ(rip_advance(), 2u);
    place({0x0f, 0x01, 0xf9});
    ASSERT_FALSE(handle(0x87));
    EXPECT_EQ(frame.rcx, 7u);
    EXPECT_EQ(rip_advance(), 3u);
}

TEST_F(VcTest, WhatItCannotServeEndsTheGuest) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        uint64_t exit_code;
        std::function<void(VcTest &)> arrange;
        // The termination code pair expected. Rows use the general 0, 0 except the table CPUID
        // row, which expects 1, 5.
        uint32_t set, reason;
    } cases[] = {
        {"wrmsr", {0x0f, 0x30}, 0x7c, nullptr, 0, 0},
        {"an exception intercept", {0x90}, 0x41, nullptr, 0, 0},
        {"rdtsc with Secure TSC", {0x0f, 0x31}, 0x6e, [](VcTest &t) { sev_status |= 1 << 11; }, 0, 0},
        {"cpuid exit on another instruction", {0xee}, 0x72, nullptr, 0, 0},
        {"ioio exit on a non-I/O instruction", {0x0f, 0xa2}, 0x7b, nullptr, 0, 0},
        {"hypervisor error", {0xee}, 0x7b, [](VcTest &t) { t.sim.result_info1 = 2; }, 0, 0},
        {"hypervisor reports #GP",
         {0xee},
         0x7b,
         [](VcTest &t) {
             t.sim.result_info1 = 1;
             // Vector 0x0d with error code 5 in the upper half. Even a well-formed exception
             // report ends the guest when it comes through the handler.
             t.sim.result_info2 = 0x80000b0dull | 5ull << 32;
         },
         0,
         0},
        {"in without the value", {0xec}, 0x7b, [](VcTest &t) { t.sim.drop_output_valid_bits = true; }, 0, 0},
        {"cpuid answer without its values",
         {0x0f, 0xa2},
         0x72,
         [](VcTest &t) { t.sim.drop_output_valid_bits = true; },
         0,
         0},
        {"table cpuid whose real answer fails",
         {0x0f, 0xa2},
         0x72,
         [](VcTest &t) {
             // Leaf 1 is in the table, yet serving it still needs values from the hypervisor, so
             // dropping the valid bits makes it fail.
             cpuid_page_copy.count = 1;
             cpuid_page_copy.entries[0] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
             cpuid_std_max = 1;
             t.frame.rax = 1;
             t.sim.drop_output_valid_bits = true;
         },
         1,
         5},
        {"undecodable bytes",
         {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x90},
         0x7b,
         nullptr,
         0,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Undoes what the previous row's arrange did to the simulator; SetUp() restores
        // sev_status, which the Secure TSC row changes.
        sim.terminated = false;
        sim.result_info1 = sim.result_info2 = 0;
        sim.drop_output_valid_bits = false;
        place(c.bytes);
        // Runs last so that the resets above and place() cannot overwrite the row's own
        // conditions.
        if (c.arrange) c.arrange(*this);
        EXPECT_TRUE(handle(c.exit_code));
        expect_termination(c.set, c.reason);
    }
}

// Calls the classifier directly, since handle() would end the guest and hide the recorded
// exception. In 0x80000b0d the low byte 0x0d is vector 13, and the upper 32 bits carry the error
// code 0x1234.
TEST_F(VcTest, HypervisorExceptionIsRecorded) {
    uint8_t *ghcb = early_ghcb_page;
    vc_context context{};
    ghcb_set_field(ghcb, GHCB_EXIT_INFO_1, 1);
    ghcb_set_field(ghcb, GHCB_EXIT_INFO_2, 0x80000b0dull | 0x1234ull << 32);
    EXPECT_EQ(classify_ghcb_result(ghcb, &context), GHCB_RESULT_EXCEPTION);
    EXPECT_EQ(context.fault_vector, 13u);
    EXPECT_EQ(context.fault_error_code, 0x1234u);
    ghcb_set_field(ghcb, GHCB_EXIT_INFO_2, 0x80000e0e);  // #PF is not one the guest takes back
    EXPECT_EQ(classify_ghcb_result(ghcb, &context), GHCB_RESULT_HYPERVISOR_ERROR);
}

}  // namespace

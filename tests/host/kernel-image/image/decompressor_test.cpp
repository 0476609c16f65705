// The decompressor main flow on the host: the real test-kernel payload
// decoded into host memory through a boot parameter page with and without
// the sentinel, and the four destination checks.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fakefw/halt.h"
#include "kernel-image/core/console.h"
#include "kernel-image/core/decompressor.h"
#include "kernel-image/core/heap.h"
#include "kernel-image/core/image-layout-host.h"
#include "kernel-image/core/port-io.h"
#include "kernel-image/core/unpack-image-host.h"
#include "test-files.h"

namespace {

constexpr uint64_t MIB2 = 0x200000;

std::string serial_output;
// Bit 5 of a 16550 line status register means the transmitter can take a byte, so code that polls
// for it goes on at once.
uint8_t uart_read(uint16_t) { return 0x20; }
void uart_write(uint8_t value, uint16_t port) {
    // Keeps only bytes written to the data port; writes to the other UART registers are dropped.
    if (port == 0x3F8) serial_output += (char)value;
}
void uart_write_word(uint16_t, uint16_t) {}

// The boot parameter page ranges that survive sanitising.
struct kept_range {
    uint32_t offset, length;
};
// Offsets not covered here are expected to be zero after sanitising. For example 0x054 to 0x057
// fall between the second and third ranges, and the sentinel at 0x1ef is in no range either.
const kept_range KEPT[] = {{0x000, 0x40}, {0x040, 0x14}, {0x058, 8},     {0x060, 0x10},  {0x080, 0x10},
                           {0x090, 0x10}, {0x0a0, 0x10}, {0x0b0, 0x10},  {0x1c0, 0x20},  {0x1e0, 4},
                           {0x1e4, 4},    {0x1e8, 1},    {0x1e9, 1},     {0x1ea, 1},     {0x290, 0x40},
                           {0x1ec, 1},    {0x1f1, 0x7b}, {0x2d0, 0xa00}, {0xd00, 0x1ec}, {0x13c, 4}};

bool kept(uint32_t offset) {
    for (const kept_range &r : KEPT)
        if (offset >= r.offset && offset < r.offset + r.length) return true;
    return false;
}

struct DecompressorMain : ::testing::Test {
    std::vector<uint8_t> packed;
    uint64_t entry_offset = 0;
    void *output = nullptr;
    // Below 4 GiB, as a loader must place them: sanitising drops the high
    // halves of the command-line pointer.
    uint8_t *low = nullptr;
    boot_params *params = nullptr;
    char *command_line = nullptr;

    void SetUp() override {
        packed = read_binary(KIMAGE_PAYLOAD_DIR "/payload.zst");
        // The unpacked length is read from the last four bytes of the payload, so a shorter file
        // has to stop the test here.
        ASSERT_GT(packed.size(), 4u);
        const char *json = KIMAGE_PAYLOAD_DIR "/payload.json";
        entry_offset = json_number(json, "entry_offset").value_or(0);
        // Holds a pointer into packed, which therefore must not be resized until TearDown clears
        // this structure.
        host_carried_kernel = {packed.data(), (uint32_t)packed.size(), load<uint32_t>(packed, packed.size() - 4),
                               (uint32_t)json_number(json, "relocation_limit").value_or(0)};
        host_image.unpacked_length = (uint32_t)json_number(json, "unpacked_length").value_or(0);
        host_image.span = (uint32_t)json_number(json, "kernel_image_span").value_or(0);
        host_image.heap = 0x1100000;
        // The destination must be aligned or the decompressor halts. aligned_alloc also wants a
        // size that is a multiple of the alignment.
        output = std::aligned_alloc(MIB2, 2 * MIB2);
        // MAP_32BIT keeps the address within 32 bits. The first page is the boot parameter page
        // and the second the command line; both start zeroed.
        low = (uint8_t *)mmap(nullptr, 0x2000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        ASSERT_NE(low, MAP_FAILED);
        params = (boot_params *)low;
        command_line = (char *)low + 0x1000;
        // These globals keep state from an earlier run, so each test starts them afresh.
        boot_heap = {};
        early_console = {};
        serial_output.clear();
        port_io = {uart_read, uart_write, uart_write_word};
    }
    void TearDown() override {
        munmap(low, 0x2000);
        std::free(output);
        boot_params_ptr = nullptr;
        early_console = {};
        port_io = {};
        host_carried_kernel = {};
    }
    // The text and its terminator must fit in the one page behind params. The cast loses nothing
    // because the mapping lies below 4 GiB.
    void set_command_line(const char *text) {
        strcpy(command_line, text);
        params->hdr.cmd_line_ptr = (uint32_t)(uintptr_t)command_line;
    }
    uint64_t run() { return decompressor_main(params, (uint64_t)(uintptr_t)output); }
};

// Every byte set; the fields the flow reads hold what a loader would.
void fill_page(boot_params *params, uint8_t seed) {
    uint8_t *page = (uint8_t *)params;
    // Setting bit 0 makes every byte nonzero, so a cleared byte cannot be mistaken for a kept one.
    // The step of 7 makes neighbouring bytes differ, which exposes shifted copies.
    for (uint32_t i = 0; i < sizeof(boot_params); i++) page[i] = (uint8_t)(seed + i * 7) | 1;
    params->screen_info = {};  // no screen: the host has no video memory
    params->efi_info = {};     // not entered from firmware
    // The pattern would otherwise be taken for the address of a setup_data list.
    params->hdr.setup_data = 0;
    // Bit 1 is set so that the tests can see the decompressor clear it: 0x03 becomes 0x01.
    params->hdr.loadflags = 0x03;
    params->hdr.xloadflags = 0x7f;
    params->ext_cmd_line_ptr = 0;
}

TEST_F(DecompressorMain, SentinelSetKeepsExactlyTheListedRanges) {
    fill_page(params, 0x10);
    set_command_line("nokaslr");
    // A nonzero sentinel says the loader did not clear the page, which triggers the sanitising.
    params->sentinel = 0xff;
    // Taken after the last write to the page, so any difference found later was made by run().
    std::vector<uint8_t> before((uint8_t *)params, (uint8_t *)params + sizeof(boot_params));

    uint64_t entry = run();

    EXPECT_EQ(entry, (uint64_t)(uintptr_t)output + entry_offset);
    const uint8_t *after = (const uint8_t *)params;
    for (uint32_t i = 0; i < sizeof(boot_params); i++) {
        uint8_t expected = kept(i) ? before[i] : 0;
        if (i == 0x211) expected &= ~0x02;  // loadflags: the randomisation bit starts clear
        ASSERT_EQ(after[i], expected) << "offset 0x" << std::hex << i;
    }
    EXPECT_EQ(params->sentinel, 0);
    EXPECT_EQ(params->acpi_rsdp_addr, 0u);  // cleared, and no RSDP to be found
}

TEST_F(DecompressorMain, SentinelClearLeavesThePageAsItWas) {
    fill_page(params, 0x20);
    set_command_line("nokaslr");
    params->sentinel = 0;
    // Nothing is sanitised in this case, so the fill pattern would remain as an ACPI table
    // address.
    params->acpi_rsdp_addr = 0;
    std::vector<uint8_t> before((uint8_t *)params, (uint8_t *)params + sizeof(boot_params));

    run();

    const uint8_t *after = (const uint8_t *)params;
    for (uint32_t i = 0; i < sizeof(boot_params); i++) {
        // The randomisation bit is cleared whether or not the page is sanitised; it is the only
        // change expected here.
        uint8_t expected = i == 0x211 ? before[i] & ~0x02 : before[i];
        ASSERT_EQ(after[i], expected) << "offset 0x" << std::hex << i;
    }
}

struct EncryptCase {
    const char *line;  // nullptr: no command line at all
    bool requested;
};

TEST_F(DecompressorMain, LaterMemEncryptWordWins) {
    const EncryptCase cases[] = {
        {"nokaslr mem_encrypt=off mem_encrypt=on", true},
        {"nokaslr mem_encrypt=on mem_encrypt=off", false},
        {"nokaslr mem_encrypt=on", true},
        {"nokaslr mem_encrypt=off", false},
        {"nokaslr", false},
        {nullptr, false},
    };
    for (const EncryptCase &c : cases) {
        // Clears the request bit left by the previous case, and the command-line pointer for the
        // case that has no command line.
        memset(params, 0, sizeof(boot_params));
        if (c.line) set_command_line(c.line);
        // All the flags except bit 7, the one the decompressor sets when memory encryption is
        // requested.
        params->hdr.xloadflags = 0x7f;
        run();
        EXPECT_EQ((params->hdr.xloadflags & 0x80) != 0, c.requested) << (c.line ? c.line : "(none)");
    }
}

// ---- the destination checks --------------------------------------------------------

struct DestinationCase {
    uint64_t output, virt, needed, heap;
    const char *fatal;  // nullptr: passes
};

// Rows with several bad values fix the order: a misaligned physical address is reported before a
// misaligned virtual one, and a heap that is too high before a virtual address out of range. The
// limits are exact. A kernel at G - N ends at 1 GiB and passes, while 2 MiB more fails; a heap at
// 2^46 - 1 passes and one at 2^46 fails.
TEST_F(DecompressorMain, DestinationChecksInTheirOrder) {
    // Without a serial base the fatal message would not reach port 0x3F8, where uart_write
    // collects it.
    early_console.serial_base = 0x3F8;
    const uint64_t G = 0x40000000, M16 = 0x1000000, N = 0x4400000;
    const DestinationCase cases[] = {
        {M16, M16, N, M16, nullptr},
        {M16 + 0x1000, M16, N, M16, "Destination physical address inappropriately aligned"},
        {M16 + 0x1000, M16 + 0x1000, N, 1ull << 46, "Destination physical address inappropriately aligned"},
        {M16, M16 + 0x100000, N, M16, "Destination virtual address inappropriately aligned"},
        {M16, M16, N, (1ull << 46) - 1, nullptr},
        {M16, M16, N, 1ull << 46, "Destination address too large"},
        {M16, G - N, N, M16, nullptr},
        {M16, G - N + MIB2, N, M16, "Destination virtual address is beyond the kernel mapping area"},
        {M16, G - N + MIB2, N, 1ull << 47, "Destination address too large"},
    };
    for (const DestinationCase &c : cases) {
        serial_output.clear();
        // catch_halt turns the halt into a return value, so the loop can go on to the next case.
        bool halted = fakefw::catch_halt([&] { check_kernel_destination(c.output, c.virt, c.needed, c.heap); }).halted;
        EXPECT_EQ(halted, c.fatal != nullptr) << std::hex << c.output << " " << c.virt << " " << c.heap;
        if (c.fatal) EXPECT_EQ(serial_output, std::string("\r\n\r\n") + c.fatal + "\r\n\r\n -- System halted");
    }
}

}  // namespace

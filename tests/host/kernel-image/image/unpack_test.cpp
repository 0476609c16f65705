// Payload decoding and ELF placement: the real test-kernel payload at
// several virtual offsets, and crafted payloads for every failure and edge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fakefw/halt.h"
#include "kernel-image/core/console.h"
#include "kernel-image/core/heap.h"
#include "kernel-image/core/port-io.h"
#include "kernel-image/core/serial.h"
#include "kernel-image/core/unpack.h"
#include "test-files.h"

// Feeds payloads to unpack_payload and compares the memory it writes, the entry offset it returns,
// the heap's block count and the messages it emits. A crafted case is assembled in steps:
// crafted_elf lays out headers, append_tail adds relocation lists, pack wraps the bytes in a zstd
// frame with a trailer, and run or expect_fatal decodes the result. Decoding failures return -1
// after one callback message, while malformed contents print to the serial console and halt. The
// heap, console and port hooks are globals, so the fixture sets them before each of its tests.
extern "C" unsigned long long ZSTD_XXH64(const void *input, size_t length, unsigned long long seed);

namespace {

constexpr uint64_t LINK = 0x1000000;
constexpr uint64_t LINK_VIRTUAL = 0xffffffff81000000ull;

// ---- seams: the serial console and the error callback ----------------------------

std::string serial_output;
uint8_t uart_read(uint16_t) { return 0x20; }  // transmitter always empty
// Keeps bytes sent to the base port alone; writes to the UART's other registers would otherwise
// end up in the captured text.
void uart_write(uint8_t value, uint16_t port) {
    if (port == SERIAL_TTYS0) serial_output += (char)value;
}
void uart_write_word(uint16_t, uint16_t) {}

std::vector<std::string> callback_messages;
void record_message(const char *message) { callback_messages.push_back(message); }

// ---- crafted payloads ------------------------------------------------------------

void put32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
}

// One zstd frame of raw blocks with the content checksum and no content size.
std::vector<uint8_t> raw_frame(const std::vector<uint8_t> &content) {
    // The descriptor byte 0x04 asks for the content checksum, and the window byte holds the
    // window's log minus 10 in its upper five bits, here 1 MiB. Without a content size, the
    // decoder learns the length from the blocks.
    std::vector<uint8_t> frame = {0x28, 0xb5, 0x2f, 0xfd, 0x04, (20 - 10) << 3};
    constexpr size_t BLOCK = 128 * 1024;
    size_t at = 0;
    // The loop runs once even for empty content, because a frame needs a block marked as last.
    do {
        size_t n = std::min(BLOCK, content.size() - at);
        // Bit 0 marks the last block, bits 1 and 2 stay zero for a raw block, and the size starts
        // at bit 3. A single block of 0x3000 bytes gives 0x18001, stored as three little-endian
        // bytes.
        uint32_t header = (at + n == content.size() ? 1u : 0u) | (uint32_t)(n << 3);
        for (int i = 0; i < 3; i++) frame.push_back((uint8_t)(header >> (8 * i)));
        frame.insert(frame.end(), content.begin() + at, content.begin() + at + n);
        at += n;
    } while (at < content.size());
    put32(frame, (uint32_t)ZSTD_XXH64(content.data(), content.size(), 0));
    return frame;
}

struct load_segment {
    uint32_t type;
    uint64_t offset, paddr, filesz, align;
};

// A minimal decoded kernel: ELF header, program headers, `size` bytes in all.
std::vector<uint8_t> crafted_elf(uint64_t entry, const std::vector<load_segment> &segments, size_t size) {
    // size must cover the 64-byte header plus 56 bytes for each program header, since both are
    // written in place.
    std::vector<uint8_t> elf(size, 0);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(elf.data(), ident, sizeof(ident));
    auto put = [&](size_t at, uint64_t value, int width) { std::memcpy(&elf[at], &value, width); };
    put(0x10, 2, 2);
    put(0x12, 62, 2);
    put(0x18, entry, 8);
    put(0x20, 64, 8);
    put(0x36, 56, 2);
    put(0x38, segments.size(), 2);
    for (size_t i = 0; i < segments.size(); i++) {
        size_t p = 64 + 56 * i;
        put(p, segments[i].type, 4);
        put(p + 0x08, segments[i].offset, 8);
        put(p + 0x18, segments[i].paddr, 8);
        put(p + 0x20, segments[i].filesz, 8);
        put(p + 0x30, segments[i].align, 8);
    }
    return elf;
}

// The relocation tail: zero, 64-bit entries, zero, 32-bit entries.
void append_tail(std::vector<uint8_t> &decoded, const std::vector<uint32_t> &list64,
                 const std::vector<uint32_t> &list32) {
    // The unpacker walks the tail from its end, so each list's zero comes before it. Lists {A} and
    // {B} are stored as 0, A, 0, B and read as B, 0, A, 0.
    put32(decoded, 0);
    for (uint32_t e : list64) put32(decoded, e);
    put32(decoded, 0);
    for (uint32_t e : list32) put32(decoded, e);
}

// The entry naming the field at `offset` from the destination.
uint32_t entry_for(int64_t offset) { return (uint32_t)(offset - (int64_t)RELOCATION_BIAS); }

struct crafted {
    std::vector<uint8_t> payload;
    packed_kernel kernel;
};

crafted pack(const std::vector<uint8_t> &decoded, uint32_t relocation_limit) {
    crafted c;
    c.payload = raw_frame(decoded);
    put32(c.payload, (uint32_t)decoded.size());
    // The trailer repeats the decoded length, and packed_length includes its four bytes. The
    // payload pointer stays null here because a test may still resize the vector; run fills it in.
    c.kernel = {nullptr, (uint32_t)c.payload.size(), (uint32_t)decoded.size(), relocation_limit};
    return c;
}

// A kernel whose one LOAD segment moves from file offset 0x1000 to the
// destination's start; it carries a 64-bit field at placed offset 0x10 and a
// 32-bit field at 0x20.
constexpr size_t CRAFTED_SIZE = 0x3000;
// The offset of the last byte, so one less than CRAFTED_SIZE.
constexpr uint32_t CRAFTED_LIMIT = 0x2fff;
std::vector<uint8_t> crafted_kernel() {
    // Entry LINK + 0x40 makes 0x40 the return value expected of a good run. File offsets 0x1010
    // and 0x1020 become 0x10 and 0x20 once the segment moves.
    std::vector<uint8_t> elf = crafted_elf(LINK + 0x40, {{1, 0x1000, LINK, 0x1000, 0x200000}}, CRAFTED_SIZE);
    uint64_t field64 = LINK_VIRTUAL + 0x40;
    uint32_t field32 = 0x81000080;
    std::memcpy(&elf[0x1010], &field64, 8);
    std::memcpy(&elf[0x1020], &field32, 4);
    return elf;
}

class Unpack : public ::testing::Test {
  protected:
    void SetUp() override {
        // An empty heap counts as not set up, so unpack_payload sets it up itself unless a test
        // has called boot_heap_setup.
        boot_heap = {};
        serial_output.clear();
        callback_messages.clear();
        early_console = {};
        early_console.serial_base = SERIAL_TTYS0;
        port_io = {uart_read, uart_write, uart_write_word};
    }
    void TearDown() override {
        early_console = {};
        port_io = {};
    }

    // Runs the decoder over a crafted payload into a fresh buffer.
    int64_t run(crafted &c, uint64_t virt, size_t buffer_size = 0x10000) {
        c.kernel.payload = c.payload.data();
        // 0xcc marks bytes the unpacker did not write.
        buffer.assign(buffer_size, 0xcc);
        // The buffer's host address serves as the physical destination; virt has no bearing on
        // where bytes land and sets the relocation distance alone.
        return unpack_payload(c.kernel, (uint64_t)(uintptr_t)buffer.data(), virt, record_message);
    }

    // The same, expecting the fatal-error halt with `message`.
    void expect_fatal(crafted &c, uint64_t virt, const std::string &message) {
        fakefw::HaltResult halt = fakefw::catch_halt([&] { run(c, virt); });
        EXPECT_TRUE(halt.halted);
        // The comparison covers the entire capture, so a test that calls this more than once has
        // to clear serial_output in between.
        EXPECT_EQ(serial_output, "\r\n\r\n" + message + "\r\n\r\n -- System halted") << "for " << message;
        EXPECT_TRUE(callback_messages.empty());
    }

    uint32_t at32(size_t offset) { return load<uint32_t>(buffer, offset); }
    uint64_t at64(size_t offset) { return load<uint64_t>(buffer, offset); }

    std::vector<uint8_t> buffer;
};

// ---- the real payload --------------------------------------------------------

struct real_payload {
    std::vector<uint8_t> packed, decoded;
    elf_file kernel;
    uint32_t relocation_limit = 0;
};

const real_payload &test_kernel_payload() {
    static real_payload p = [] {
        real_payload r;
        r.packed = read_binary(KIMAGE_PAYLOAD_DIR "/payload.zst");
        r.decoded = read_binary(KIMAGE_PAYLOAD_DIR "/payload.bin");
        read_elf(KIMAGE_KERNEL_ELF, &r.kernel);
        r.relocation_limit = (uint32_t)json_number(KIMAGE_PAYLOAD_DIR "/payload.json", "relocation_limit").value_or(0);
        return r;
    }();
    return p;
}

// The relocation lists as the decoded payload carries them, read backwards.
void read_lists(const std::vector<uint8_t> &decoded, std::vector<uint32_t> *list64, std::vector<uint32_t> *list32) {
    // Starts at the last word and goes down: 32-bit entries up to their zero, then 64-bit entries
    // up to theirs.
    size_t at = decoded.size() - 4;
    for (std::vector<uint32_t> *list : {list32, list64}) {
        for (uint32_t e; (e = load<uint32_t>(decoded, at)) != 0; at -= 4) list->push_back(e);
        at -= 4;
    }
}

class RealPayload : public Unpack, public ::testing::WithParamInterface<uint64_t> {};

TEST_P(RealPayload, PlacesSegmentsAndAppliesBothRelocationKinds) {
    const real_payload &p = test_kernel_payload();
    ASSERT_FALSE(p.packed.empty());
    ASSERT_FALSE(p.kernel.segments.empty());
    ASSERT_NE(p.relocation_limit, 0u);
    uint64_t virt = GetParam(), delta = virt - LINK;

    // aligned_alloc wants a size that is a multiple of the alignment, so it is rounded up to 2
    // MiB: 0x250000 becomes 0x400000.
    uint64_t needed = (std::max<uint64_t>(p.decoded.size(), 0x200000) + 0x1fffff) & ~0x1fffffull;
    void *memory = std::aligned_alloc(0x200000, needed);
    ASSERT_NE(memory, nullptr);
    std::memset(memory, 0xcc, needed);
    const uint8_t *out = static_cast<const uint8_t *>(memory);
    packed_kernel kernel = {p.packed.data(), (uint32_t)p.packed.size(), load<uint32_t>(p.packed, p.packed.size() - 4),
                            p.relocation_limit};
    int32_t live_before = boot_heap.live_count;
    int64_t entry = unpack_payload(kernel, (uint64_t)(uintptr_t)memory, virt, record_message);

    EXPECT_EQ(entry, (int64_t)(p.kernel.entry - LINK));
    EXPECT_EQ(boot_heap.live_count, live_before);
    EXPECT_TRUE(callback_messages.empty());
    EXPECT_TRUE(serial_output.empty()) << serial_output;

    // Expected image: every segment's bytes at its physical place, with each
    // listed field moved by the delta. The decoded payload carries the ELF
    // without its section headers; the segments' bytes are the file's.
    std::vector<uint32_t> list64, list32;
    read_lists(p.decoded, &list64, &list32);
    EXPECT_FALSE(list64.empty());
    EXPECT_FALSE(list32.empty());
    // Seeding with the output gives the right size and leaves the gaps between segments out of the
    // check; each loadable segment is then overwritten with bytes from the decoded payload.
    std::vector<uint8_t> expected(out, out + p.decoded.size());
    for (const elf_segment &seg : p.kernel.segments) {
        if (seg.type != 1) continue;
        std::memcpy(&expected[seg.paddr - LINK], &p.decoded[seg.offset], seg.filesz);
        // A segment at file offset 0 includes the ELF header, whose section fields differ between
        // payload and file, so its 64 bytes are skipped.
        size_t skip = seg.offset < 64 ? 64 - seg.offset : 0;
        EXPECT_EQ(0, std::memcmp(&p.decoded[seg.offset + skip], &p.kernel.bytes[seg.offset + skip], seg.filesz - skip));
    }
    for (uint32_t e : list64) {
        // An entry is a sign-extended 32-bit number that yields an offset from the destination
        // once the bias is added, the reverse of entry_for.
        size_t at = (size_t)((int64_t)(int32_t)e + (int64_t)RELOCATION_BIAS);
        uint64_t v = load<uint64_t>(expected, at) + delta;
        std::memcpy(&expected[at], &v, 8);
    }
    for (uint32_t e : list32) {
        size_t at = (size_t)((int64_t)(int32_t)e + (int64_t)RELOCATION_BIAS);
        uint32_t v = load<uint32_t>(expected, at) + (uint32_t)delta;
        std::memcpy(&expected[at], &v, 4);
    }
    for (const elf_segment &seg : p.kernel.segments) {
        if (seg.type != 1) continue;
        size_t start = seg.paddr - LINK;
        EXPECT_EQ(0, std::memcmp(out + start, &expected[start], seg.filesz))
            << "segment at 0x" << std::hex << seg.paddr;
    }

    // The test kernel's own probes: a 64-bit and a 32-bit field naming its first byte.
    if (!p.kernel.symbol("reloc64_probe") || !p.kernel.symbol("reloc32_probe")) {
        std::free(memory);
        GTEST_SKIP() << "the image carries a kernel other than the test kernel";
    }
    uint64_t probe64 = *p.kernel.symbol("reloc64_probe") - LINK_VIRTUAL;
    // The 32-bit immediate starts three bytes after the probe's symbol.
    uint64_t probe32 = *p.kernel.symbol("reloc32_probe") - LINK_VIRTUAL + 3;
    uint64_t field64;
    uint32_t imm;
    std::memcpy(&field64, out + probe64, 8);
    std::memcpy(&imm, out + probe32, 4);
    EXPECT_EQ(field64, LINK_VIRTUAL + delta);
    // Sign extension has to restore the upper half: with a delta of 0x200000, 0x81200000 becomes
    // 0xffffffff81200000.
    EXPECT_EQ((uint64_t)(int64_t)(int32_t)imm, LINK_VIRTUAL + delta);
    std::free(memory);
}

// The first value equals LINK, so its delta is zero and the fields keep their linked values; the
// others move them by 2 MiB, 496 MiB and 948 MiB.
INSTANTIATE_TEST_SUITE_P(VirtualOffsets, RealPayload,
                         ::testing::Values(0x1000000ull, 0x1200000ull, 0x20000000ull, 0x3c400000ull));

// ---- decoding failures: reported through the callback, heap restored -------------

TEST_F(Unpack, ZstdFailuresReachTheCallbackAndLeaveTheHeapAsFound) {
    // Damage is done to exact bytes. The checksum's last byte sits at size - 5, ahead of the
    // 4-byte trailer. Byte 6 follows the 4-byte magic and two header bytes, so it opens the first
    // block header, and setting bits 1 and 2 there selects the reserved type 3.
    struct {
        const char *what;
        void (*damage)(crafted &);
        const char *message;
    } cases[] = {
        {"wrong magic", [](crafted &c) { c.payload[0] ^= 0xff; },
         "Input is not in the ZSTD format (wrong magic bytes)"},
        {"checksum", [](crafted &c) { c.payload[c.payload.size() - 5] ^= 0x01; }, "ZSTD-compressed data is corrupt"},
        {"destination too small", [](crafted &c) { c.kernel.unpacked_length -= 1; }, "ZSTD-compressed data is corrupt"},
        {"reserved block type", [](crafted &c) { c.payload[6] |= 0x06; }, "ZSTD-compressed data is corrupt"},
        {"truncated frame", [](crafted &c) { c.kernel.packed_length = 100; },
         "ZSTD-compressed data is probably corrupt"},
        // The frame is packed_length - 4 bytes: one that needs the trailer's
        // bytes to be whole is cut short.
        {"frame reaching into the trailer",
         [](crafted &c) {
             // Without a trailer the frame's checksum takes its place and is cut off by the
             // unpacker.
             c.payload.resize(c.payload.size() - 4);
             c.kernel.packed_length = (uint32_t)c.payload.size();
         },
         "ZSTD-compressed data is probably corrupt"},
    };
    for (auto &k : cases) {
        crafted c = pack(crafted_kernel(), CRAFTED_LIMIT);
        k.damage(c);
        boot_heap_setup();
        void *held = boot_heap_alloc(16);  // a block the caller holds across the call
        callback_messages.clear();
        EXPECT_EQ(run(c, 0x1200000), -1) << k.what;
        EXPECT_EQ(callback_messages, std::vector<std::string>{k.message}) << k.what;
        // One live block is the held one, so the decoder's workspace has been released.
        EXPECT_EQ(boot_heap.live_count, 1) << k.what;
        boot_heap_release(held);
        EXPECT_EQ(boot_heap.live_count, 0);
    }
}

TEST_F(Unpack, NoWorkspaceReportsOutOfMemory) {
    crafted c = pack(crafted_kernel(), CRAFTED_LIMIT);
    boot_heap_setup();
    // Leaves at most ZSTD_WORKSPACE_SIZE bytes, too little for the decoder to get its workspace.
    void *held = boot_heap_alloc(BOOT_HEAP_SIZE - ZSTD_WORKSPACE_SIZE);
    EXPECT_EQ(run(c, LINK), -1);
    EXPECT_EQ(callback_messages, std::vector<std::string>{"Out of memory while allocating zstd_dctx"});
    EXPECT_EQ(boot_heap.live_count, 1);
    boot_heap_release(held);
}

TEST_F(Unpack, SetsUpAnUnsetHeapItself) {
    crafted c = pack(crafted_kernel(), CRAFTED_LIMIT);
    EXPECT_EQ(run(c, LINK), 0x40);
    EXPECT_EQ(boot_heap.start, (uintptr_t)boot_heap_area);
    EXPECT_EQ(boot_heap.end, (uintptr_t)boot_heap_area + BOOT_HEAP_SIZE);
    EXPECT_EQ(boot_heap.live_count, 0);
}

TEST(ZstdFailure, ErrorNumbersMapToTheirMessages) {
    struct {
        int64_t result;
        const char *message;
    } cases[] = {
        {-64, "ZSTD decompressor ran out of memory"},    {-10, "Input is not in the ZSTD format (wrong magic bytes)"},
        {-20, "ZSTD-compressed data is corrupt"},        {-22, "ZSTD-compressed data is corrupt"},
        {-70, "ZSTD-compressed data is corrupt"},        {-72, "ZSTD-compressed data is probably corrupt"},
        {-1, "ZSTD-compressed data is probably corrupt"}};
    for (auto &k : cases) {
        callback_messages.clear();
        // zstd returns an error as a negative number in an unsigned size, hence the cast.
        EXPECT_EQ(report_zstd_failure((uint64_t)k.result, record_message), -1);
        EXPECT_EQ(callback_messages, std::vector<std::string>{k.message}) << k.result;
    }
}

// ---- placement and relocation ------------------------------------------------------

TEST_F(Unpack, MovesTheSegmentAndRelocatesBothFields) {
    std::vector<uint8_t> decoded = crafted_kernel();
    append_tail(decoded, {entry_for(0x10)}, {entry_for(0x20)});
    crafted c = pack(decoded, CRAFTED_LIMIT);
    EXPECT_EQ(run(c, 0x1600000), 0x40);
    EXPECT_EQ(at64(0x10), LINK_VIRTUAL + 0x40 + 0x600000);
    EXPECT_EQ(at32(0x20), 0x81000080u + 0x600000);
    EXPECT_EQ(boot_heap.live_count, 0);
}

TEST_F(Unpack, AtTheLinkOffsetNoListIsRead) {
    // No terminators at all: a walk would leave the destination at once.
    std::vector<uint8_t> decoded = crafted_kernel();
    for (int i = 0; i < 8; i++) put32(decoded, 0x7fffffff);
    crafted c = pack(decoded, CRAFTED_LIMIT);
    EXPECT_EQ(run(c, LINK), 0x40);
    EXPECT_EQ(at64(0x10), LINK_VIRTUAL + 0x40);
    EXPECT_TRUE(serial_output.empty());
}

TEST_F(Unpack, AnEmptyThirtyTwoBitListGoesStraightToTheSixtyFourBitList) {
    std::vector<uint8_t> decoded = crafted_kernel();
    // The tail is then 0, entry, 0, so the first word read is already a terminator.
    append_tail(decoded, {entry_for(0x10)}, {});
    crafted c = pack(decoded, CRAFTED_LIMIT);
    EXPECT_EQ(run(c, 0x1200000), 0x40);
    EXPECT_EQ(at64(0x10), LINK_VIRTUAL + 0x40 + 0x200000);
    EXPECT_EQ(at32(0x20), 0x81000080u);
}

TEST_F(Unpack, OnlyNonLoadSegmentsMovesNothing) {
    // Types 4 and 6 are not loadable. Their alignments of 1 and 8 must pass, since the 2 MiB rule
    // covers LOAD segments.
    std::vector<uint8_t> decoded = crafted_elf(LINK + 0x80, {{4, 0x1000, LINK, 0x1000, 1}, {6, 64, LINK, 56, 8}},
                                               0x2000);
    decoded[0x1000] = 0x5a;
    crafted c = pack(decoded, CRAFTED_LIMIT);
    EXPECT_EQ(run(c, LINK), 0x80);
    EXPECT_EQ(buffer[0x1000], 0x5a);
    EXPECT_EQ(buffer[0], 0x7f);
}

TEST_F(Unpack, ADamagedTrailerIsNotRead) {
    crafted c = pack(crafted_kernel(), CRAFTED_LIMIT);
    // The decoded length comes from packed_kernel, so these four bytes may hold anything.
    for (size_t i = c.payload.size() - 4; i < c.payload.size(); i++) c.payload[i] ^= 0xa5;
    EXPECT_EQ(run(c, LINK), 0x40);
    EXPECT_TRUE(callback_messages.empty());
}

TEST_F(Unpack, FieldsWhollyWithinTheRelocationLimitAreApplied) {
    // Every byte of a field must lie within destination ... destination + limit:
    // the last field that fits ends exactly at the limit's byte.
    struct {
        uint32_t width;
        // With a limit of 0x2fff, a 4-byte field at 0x2ffc and an 8-byte field at 0x2ff8 both end
        // on the limit's byte.
        int64_t offset;
    } cases[] = {{4, CRAFTED_LIMIT - 3}, {8, CRAFTED_LIMIT - 7}, {4, 0}, {8, 0}};
    for (auto &k : cases) {
        std::vector<uint8_t> decoded = crafted_kernel();
        if (k.width == 8)
            append_tail(decoded, {entry_for(k.offset)}, {});
        else
            append_tail(decoded, {}, {entry_for(k.offset)});
        crafted c = pack(decoded, CRAFTED_LIMIT);
        boot_heap = {};
        ASSERT_EQ(run(c, 0x1200000), 0x40) << serial_output;
        // Each of these fields holds zero beforehand, so the delta itself is the result. At offset
        // 0 that is true only after the segment has replaced the ELF magic, so relocation has to
        // follow placement.
        if (k.width == 8)
            EXPECT_EQ(at64(k.offset), 0x200000u) << k.offset;
        else
            EXPECT_EQ(at32(k.offset), 0x200000u) << k.offset;
    }
}

// ---- malformed decoded contents: fatal on every path ---------------------------------

TEST_F(Unpack, MalformedContentsHaltWithTheirMessage) {
    {
        std::vector<uint8_t> decoded = crafted_kernel();
        decoded[1] = 'X';
        crafted c = pack(decoded, CRAFTED_LIMIT);
        SCOPED_TRACE("not ELF");
        expect_fatal(c, LINK, "Kernel is not a valid ELF file");
    }
    {
        // Decoded bytes that hold the magic but not a whole ELF header: the
        // rest of the header would be read from what the frame never wrote.
        for (size_t size : {4, 63}) {
            // An ELF64 header is 64 bytes, so 63 is the longest decoded kernel that lacks part of
            // it.
            std::vector<uint8_t> decoded = crafted_kernel();
            decoded.resize(size);
            crafted c = pack(decoded, CRAFTED_LIMIT);
            serial_output.clear();
            boot_heap = {};
            SCOPED_TRACE("decoded ELF of " + std::to_string(size) + " bytes");
            expect_fatal(c, LINK, "Kernel is not a valid ELF file");
        }
    }
    {
        // The first segment has alignment 1 but is not loadable, so the halt must come from the
        // second.
        crafted c = pack(crafted_elf(LINK, {{4, 0, LINK, 0, 1}, {1, 0x1000, LINK, 0x1000, 0x1000}}, 0x2000),
                         CRAFTED_LIMIT);
        serial_output.clear();
        SCOPED_TRACE("misaligned LOAD");
        expect_fatal(c, LINK, "Alignment of LOAD segment isn't multiple of 2MB");
    }
    {
        // More program headers than the boot heap can copy.
        std::vector<uint8_t> decoded = crafted_kernel();
        // The count of program headers becomes 0xffff, and 56 bytes for each come to about 3.5
        // MiB.
        decoded[0x38] = 0xff;
        decoded[0x39] = 0xff;
        crafted c = pack(decoded, CRAFTED_LIMIT);
        serial_output.clear();
        boot_heap = {};
        SCOPED_TRACE("phdrs");
        expect_fatal(c, LINK, "Failed to allocate space for phdrs");
    }
}

// A 4-byte field at 0x2ffd and an 8-byte field at 0x2ff9 would each end at 0x3000, one byte past
// the limit. The last case has a valid 32-bit entry, which is applied before the 64-bit list is
// reached.
TEST_F(Unpack, RelocationsOutsideTheDestinationHalt) {
    struct {
        const char *what;
        std::vector<uint32_t> list64, list32;
        const char *message;
    } cases[] = {
        {"32-bit field past the limit", {}, {entry_for(CRAFTED_LIMIT - 2)}, "32-bit relocation outside of kernel!\n"},
        {"32-bit field at the limit", {}, {entry_for(CRAFTED_LIMIT)}, "32-bit relocation outside of kernel!\n"},
        {"32-bit field below", {}, {entry_for(-1)}, "32-bit relocation outside of kernel!\n"},
        {"64-bit field past the limit", {entry_for(CRAFTED_LIMIT - 6)}, {}, "64-bit relocation outside of kernel!\n"},
        {"64-bit field below", {entry_for(-8)}, {entry_for(0x20)}, "64-bit relocation outside of kernel!\n"},
    };
    for (auto &k : cases) {
        std::vector<uint8_t> decoded = crafted_kernel();
        append_tail(decoded, k.list64, k.list32);
        crafted c = pack(decoded, CRAFTED_LIMIT);
        serial_output.clear();
        boot_heap = {};
        SCOPED_TRACE(k.what);
        std::string message = k.message;
        // The console turns the newline into a carriage return and newline, so the expected text
        // does the same.
        message.pop_back();
        expect_fatal(c, 0x1200000, message + "\r\n");
    }
}

}  // namespace

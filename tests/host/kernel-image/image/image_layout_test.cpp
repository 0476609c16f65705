// The built kernel-image.efi against the layout rules: every PE/COFF and
// setup-header field, the .compat record, kernel_info, and the values the
// build derives from what it linked and from the payload.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test-files.h"

namespace {

// Reads the finished image as raw bytes and checks it against three other sources: symbols from
// the linked ELF file, the payload that went into it, and the payload's JSON description. image()
// loads all of them once, and the fixture refuses to run a test if any is absent. Symbol values
// serve directly as file offsets, which holds because section addresses equal file offsets, a rule
// one of the tests verifies. Most positions are derived from pm(), the start of the protected-mode
// part, so an error in the setup sector count shows up in many tests at once.
constexpr uint32_t PAGE = 0x1000;

// Works for any nonzero multiple, not just powers of two: 0x1201 rounded to 0x200 gives 0x1400,
// and an exact multiple is unchanged.
uint64_t round_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

struct built_image {
    std::vector<uint8_t> file;
    elf_file linked;
    std::vector<uint8_t> payload;
    // The path of the JSON file, not its text; json_number takes it for each lookup.
    std::string info;
    bool ok = false;

    // A missing symbol fails the test but still yields 0, so the remaining checks run and report
    // too.
    uint64_t sym(const char *name) const {
        std::optional<uint64_t> v = linked.symbol(name);
        EXPECT_TRUE(v.has_value()) << name;
        return v.value_or(0);
    }
    uint64_t info_number(const char *key) const {
        std::optional<uint64_t> v = json_number(info, key);
        EXPECT_TRUE(v.has_value()) << key;
        return v.value_or(0);
    }
    template <typename T>
    T at(uint64_t offset) const {
        // The comparison is inclusive, so a field may end exactly at the end of the file.
        EXPECT_LE(offset + sizeof(T), file.size());
        return load<T>(file, offset);
    }
};

// The static is filled on the first call and shared by all tests, which only get a const reference
// to it.
const built_image &image() {
    static built_image b = [] {
        built_image r;
        r.file = read_binary(KIMAGE_EFI);
        r.payload = read_binary(KIMAGE_PAYLOAD_DIR "/payload.zst");
        r.info = KIMAGE_PAYLOAD_DIR "/payload.json";
        // Requiring more than 0x1000 bytes covers the header fields that tests index directly in
        // the file vector.
        r.ok = read_elf(KIMAGE_ELF, &r.linked) && r.file.size() > 0x1000 && !r.payload.empty();
        return r;
    }();
    return b;
}

struct section_header {
    std::string name;
    uint32_t virtual_size, address, raw_size, raw_pointer, characteristics;
};

std::vector<section_header> sections(const built_image &b) {
    std::vector<section_header> out;
    for (int i = 0; i < b.at<uint16_t>(0x46); i++) {
        // The section table follows the optional header: 0x40 for the PE signature, 4 bytes of
        // signature, 20 of COFF header and 0xA0 of optional header make 0xF8. Each entry has 40
        // bytes.
        uint64_t s = 0xF8 + 40 * i;
        // A name that fills all eight bytes has no terminator, so the length must be bounded.
        std::string name(reinterpret_cast<const char *>(&b.file[s]),
                         strnlen(reinterpret_cast<const char *>(&b.file[s]), 8));
        out.push_back({name, b.at<uint32_t>(s + 8), b.at<uint32_t>(s + 12), b.at<uint32_t>(s + 16),
                       b.at<uint32_t>(s + 20), b.at<uint32_t>(s + 36)});
        for (int k = 24; k < 36; k++) EXPECT_EQ(b.file[s + k], 0) << name << " relocation/line fields";
    }
    return out;
}

class ImageLayout : public ::testing::Test {
  protected:
    // A fatal failure in SetUp skips the test body, so no test indexes into an empty file.
    void SetUp() override { ASSERT_TRUE(image().ok) << "build the kernel-image target first"; }
    const built_image &b = image();
    // The field counts setup sectors without the boot sector, hence the added one: 15 gives 16 *
    // 512 = 0x2000.
    uint64_t pm() const { return (b.at<uint8_t>(0x1F1) + 1u) * 512u; }
};

TEST_F(ImageLayout, DosAndCoffHeaders) {
    EXPECT_EQ(b.file[0], 'M');
    EXPECT_EQ(b.file[1], 'Z');
    EXPECT_EQ(b.at<uint32_t>(0x38), 0x818223cdu);
    // Offset of the PE signature, placed directly behind the 64-byte DOS header.
    EXPECT_EQ(b.at<uint32_t>(0x3C), 0x40u);
    EXPECT_EQ(0, std::memcmp(&b.file[0x40], "PE\0\0", 4));
    EXPECT_EQ(b.at<uint16_t>(0x44), 0x8664);
    EXPECT_EQ(b.at<uint16_t>(0x46), 4);
    EXPECT_EQ(b.at<uint32_t>(0x48), 0u);
    EXPECT_EQ(b.at<uint32_t>(0x4C), 0u);
    EXPECT_EQ(b.at<uint32_t>(0x50), 0u);
    // Size of the optional header: 112 fixed bytes and six data directories of 8 bytes make 0xA0.
    EXPECT_EQ(b.at<uint16_t>(0x54), 0xA0);
    EXPECT_EQ(b.at<uint16_t>(0x56), 0x206);
}

TEST_F(ImageLayout, OptionalHeader) {
    std::vector<section_header> s = sections(b);
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(b.at<uint16_t>(0x58), 0x20B);
    EXPECT_EQ(b.file[0x5A], 2);
    EXPECT_EQ(b.file[0x5B], 0x14);
    EXPECT_EQ(b.at<uint32_t>(0x5C), s[2].virtual_size);  // SizeOfCode: .text
    EXPECT_EQ(b.at<uint32_t>(0x60), s[3].virtual_size);  // SizeOfInitializedData: .data in memory
    EXPECT_EQ(b.at<uint32_t>(0x64), 0u);
    EXPECT_EQ(b.at<uint32_t>(0x68), b.sym("pe_image_entry"));
    // BaseOfCode is the start of the protected-mode part, which is also where .text begins.
    EXPECT_EQ(b.at<uint32_t>(0x6C), pm());
    EXPECT_EQ(b.at<uint64_t>(0x70), 0u);
    EXPECT_EQ(b.at<uint32_t>(0x78), PAGE);
    EXPECT_EQ(b.at<uint32_t>(0x7C), 0x200u);
    EXPECT_EQ(b.at<uint32_t>(0x80), 0u);
    EXPECT_EQ(b.at<uint16_t>(0x84), 3);
    EXPECT_EQ(b.at<uint16_t>(0x86), 0);
    EXPECT_EQ(b.at<uint32_t>(0x88), 0u);
    EXPECT_EQ(b.at<uint32_t>(0x8C), 0u);
    EXPECT_EQ(b.at<uint32_t>(0x90), b.sym("__image_end"));
    // Ties the linker's idea of the image end to the section table, so zero-initialised data
    // counts in the loaded size although it takes no file space.
    EXPECT_EQ(b.at<uint32_t>(0x90), s[3].address + s[3].virtual_size);
    EXPECT_EQ(b.at<uint32_t>(0x94), PAGE);
    EXPECT_EQ(b.at<uint32_t>(0x98), 0u);
    // Subsystem 10 is an EFI application.
    EXPECT_EQ(b.at<uint16_t>(0x9C), 10);
    EXPECT_EQ(b.at<uint16_t>(0x9E), 0x100);
    // The stack and heap sizes and the loader flags, all unused by firmware.
    for (uint32_t off = 0xA0; off < 0xC4; off += 4) EXPECT_EQ(b.at<uint32_t>(off), 0u) << std::hex << off;
    EXPECT_EQ(b.at<uint32_t>(0xC4), 6u);
    // Six directories of two words each fill 0xC8 to 0xF7, ending where the section table starts.
    // All are empty.
    for (uint32_t off = 0xC8; off < 0xF8; off += 4) EXPECT_EQ(b.at<uint32_t>(off), 0u) << "directory " << off;
}

TEST_F(ImageLayout, SectionsAreContiguousWithAddressesEqualToFileOffsets) {
    std::vector<section_header> s = sections(b);
    ASSERT_EQ(s.size(), 4u);
    const char *names[] = {".setup", ".compat", ".text", ".data"};
    // .setup and .compat are readable and discardable data, .text is executable but not writable,
    // and .data is writable but not executable.
    uint32_t characteristics[] = {0x42000040, 0x42000040, 0x60000020, 0xC0000040};
    uint32_t expected_address = PAGE;
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(s[i].name, names[i]);
        EXPECT_EQ(s[i].characteristics, characteristics[i]) << names[i];
        EXPECT_EQ(s[i].address, s[i].raw_pointer) << names[i];
        EXPECT_EQ(s[i].address, expected_address) << names[i];
        EXPECT_EQ(s[i].address % PAGE, 0u) << names[i];
        EXPECT_EQ(s[i].raw_size % 0x200, 0u) << names[i];
        // Only .data may be larger in memory than in the file. The first three must match, or the
        // addresses of the sections after them would drift from their file offsets.
        if (i < 3) EXPECT_EQ(s[i].raw_size, s[i].virtual_size) << names[i];
        expected_address = s[i].address + s[i].virtual_size;
    }
    // .compat is exactly the last page before the protected-mode part.
    EXPECT_EQ(s[1].address, pm() - PAGE);
    EXPECT_EQ(s[1].virtual_size, PAGE);
    EXPECT_EQ(s[2].address, pm());
    EXPECT_EQ(s[3].address, b.sym("__data_start"));
    EXPECT_EQ(s[3].raw_size, round_up(b.sym("__data_init_end") - b.sym("__data_start"), 0x200));
    // Nothing may follow .data in the file, since no section would load it.
    EXPECT_EQ(s[3].raw_pointer + s[3].raw_size, b.file.size());
    EXPECT_GE(s[3].virtual_size, s[3].raw_size);
}

TEST_F(ImageLayout, SetupHeaderFixedFields) {
    // The sentinel is nonzero in the file and lies before the header at 0x1F1. A loader that
    // copies more than the header into its page carries it along, and the decompressor then
    // sanitises that page.
    EXPECT_EQ(b.file[0x1EF], 0xFF);
    EXPECT_EQ(b.at<uint16_t>(0x1F2), 1);       // root_flags
    EXPECT_EQ(b.at<uint16_t>(0x1F8), 0);       // ram_size
    EXPECT_EQ(b.at<uint16_t>(0x1FA), 0xFFFF);  // vid_mode
    EXPECT_EQ(b.at<uint16_t>(0x1FC), 0);       // root_dev
    EXPECT_EQ(b.at<uint16_t>(0x1FE), 0xAA55);
    EXPECT_EQ(b.file[0x200], 0xEB);
    EXPECT_EQ(b.file[0x201], 0x6A);
    // A short jump counts from the byte after it: 0x202 + 0x6A = 0x26C.
    EXPECT_EQ(0x202u + b.file[0x201], b.sym("real_mode_entry"));
    EXPECT_EQ(b.file[0x201] + 0x11u, 0x7Bu);  // the header length a loader copies
    EXPECT_EQ(0, std::memcmp(&b.file[0x202], "HdrS", 4));
    EXPECT_EQ(b.at<uint16_t>(0x206), 0x020F);
    EXPECT_EQ(b.at<uint32_t>(0x208), 0u);
    EXPECT_EQ(b.at<uint16_t>(0x20C), 0x1000);
    EXPECT_EQ(b.file[0x210], 0);
    // Bit 0 says the protected-mode part is loaded high, matching the 0x100000 address at 0x214.
    EXPECT_EQ(b.file[0x211], 0x01);
    EXPECT_EQ(b.at<uint16_t>(0x212), 0x8000);
    EXPECT_EQ(b.at<uint32_t>(0x214), 0x100000u);
    EXPECT_EQ(b.at<uint32_t>(0x218), 0u);
    EXPECT_EQ(b.at<uint32_t>(0x21C), 0u);
    EXPECT_EQ(b.at<uint32_t>(0x220), 0u);
    EXPECT_EQ(b.at<uint16_t>(0x226), 0);
    EXPECT_EQ(b.at<uint32_t>(0x228), 0u);
    EXPECT_EQ(b.at<uint32_t>(0x22C), 0x7FFFFFFFu);
    EXPECT_EQ(b.at<uint32_t>(0x230), 0x200000u);
    EXPECT_EQ(b.file[0x234], 1);
    // The minimum alignment is a power of two: 2^0x15 is 0x200000, the same as the kernel
    // alignment at 0x230.
    EXPECT_EQ(b.file[0x235], 0x15);
    // Bit 7 is clear in the file; the decompressor sets it at run time when the command line asks
    // for memory encryption.
    EXPECT_EQ(b.at<uint16_t>(0x236), 0x7F);
    EXPECT_EQ(b.at<uint32_t>(0x238), 0x7FFu);
    EXPECT_EQ(b.at<uint32_t>(0x23C), 0u);
    EXPECT_EQ(b.at<uint64_t>(0x240), 0u);
    EXPECT_EQ(b.at<uint64_t>(0x250), 0u);
    EXPECT_EQ(b.at<uint64_t>(0x258), 0x1000000u);
}

TEST_F(ImageLayout, SetupSectorsAndSizes) {
    uint8_t setup_sects = b.file[0x1F1];
    // A remainder of 7 makes sectors plus one a multiple of eight, so the protected-mode part
    // starts on a page boundary. The limit of 63 keeps the setup part within 0x8000 bytes.
    EXPECT_TRUE(setup_sects % 8 == 7 && setup_sects <= 63) << (int)setup_sects;
    EXPECT_EQ(pm() % PAGE, 0u);
    EXPECT_EQ(pm(), b.sym("__pm_start"));
    EXPECT_EQ((b.file.size() - pm()) % 16, 0u);
    // syssize counts 16-byte units, so the length must divide evenly for the field to be exact.
    EXPECT_EQ(b.at<uint32_t>(0x1F4), (b.file.size() - pm()) / 16);  // syssize

    uint16_t version = b.at<uint16_t>(0x20E);
    // The version field is relative to 0x200, so that amount is added to get the file offset.
    uint64_t text = version + 0x200u;
    EXPECT_GE(text, PAGE);         // inside .setup ...
    EXPECT_LT(text, pm() - PAGE);  // ... before .compat
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b.file[text])), KIMAGE_KERNEL_VERSION);

    // The real-mode heap ends behind the setup sectors, inside the 64 KiB segment.
    uint16_t heap_end = b.at<uint16_t>(0x224);
    // This field is also relative to 0x200, which is subtracted here. A sum that did not fit in 16
    // bits would wrap and fail the comparison.
    EXPECT_EQ(heap_end, pm() + b.sym("setup_heap_bytes") - 0x200);
    EXPECT_GT(heap_end, pm());
}

TEST_F(ImageLayout, PayloadAndBuildConstants) {
    uint32_t payload_offset = b.at<uint32_t>(0x248), payload_length = b.at<uint32_t>(0x24C);
    EXPECT_EQ(payload_length, b.payload.size());
    EXPECT_EQ(payload_length, b.info_number("packed_length"));
    ASSERT_LE(pm() + payload_offset + payload_length, b.file.size());
    // The payload offset counts from pm(), not from the start of the file.
    EXPECT_EQ(0, std::memcmp(&b.file[pm() + payload_offset], b.payload.data(), payload_length));
    // The zstd frame magic.
    EXPECT_EQ(0, std::memcmp(&b.file[pm() + payload_offset], "\x28\xb5\x2f\xfd", 4));
    // The last four bytes of the payload are not part of the frame but its unpacked length, which
    // the decompressor reads from there.
    uint32_t trailer = b.at<uint32_t>(pm() + payload_offset + payload_length - 4);
    EXPECT_EQ(trailer, b.info_number("unpacked_length"));
    EXPECT_EQ(pm() + payload_offset, b.sym("compressed_payload"));
    EXPECT_GE(payload_offset, 0x200u + 1);  // after the 64-bit entry

    struct {
        const char *name;
        uint64_t value;
    } constants[] = {{"packed_length", payload_length},
                     {"unpacked_length", trailer},
                     {"kernel_image_span", b.info_number("kernel_image_span")},
                     {"relocation_limit", b.info_number("relocation_limit")},
                     {"primary_code_span", b.info_number("primary_code_span")},
                     {"secondary_code_offset", b.info_number("secondary_code_offset")},
                     {"secondary_code_span", b.info_number("secondary_code_span")}};
    uint64_t payload_end = pm() + payload_offset + payload_length;
    for (auto &c : constants) {
        uint64_t at = b.sym(c.name);
        // Decoding can overwrite the copy of the image up to the payload's end, so a constant
        // needed afterwards must lie behind it.
        EXPECT_GE(at, payload_end) << c.name << " is read after decoding";
        EXPECT_EQ(b.at<uint32_t>(at), c.value) << c.name;
    }
}

TEST_F(ImageLayout, EntryPointsAndKernelInfo) {
    uint64_t payload_end = pm() + b.at<uint32_t>(0x248) + b.at<uint32_t>(0x24C);
    EXPECT_EQ(b.sym("protected_mode_start"), pm());
    EXPECT_EQ(b.sym("long_mode_start"), pm() + 0x200);

    uint32_t handover = b.at<uint32_t>(0x264);
    EXPECT_EQ(pm() + handover, b.sym("handover_entry_32"));
    // The 64-bit handover entry has no header field: it is found 0x200 bytes after the 32-bit one,
    // so that distance must hold.
    EXPECT_EQ(pm() + handover + 0x200, b.sym("handover_entry_64_jump"));
    EXPECT_GE(pm() + handover, payload_end);
    EXPECT_GE(b.sym("pe_image_entry"), payload_end);

    uint64_t info = pm() + b.at<uint32_t>(0x268);
    EXPECT_EQ(info, b.sym("kernel_info"));
    EXPECT_GE(info, payload_end);
    EXPECT_EQ(0, std::memcmp(&b.file[info], "OToP", 4));
    EXPECT_EQ(b.at<uint32_t>(info + 4), 16u);
    EXPECT_EQ(b.at<uint32_t>(info + 8), 16u);
    EXPECT_EQ(b.at<uint32_t>(info + 12), 0x8000000Au);

    uint64_t compat = pm() - PAGE;
    // One record of type 1 and length 8, giving the 32-bit x86 machine type and its entry point,
    // for firmware of the other width.
    EXPECT_EQ(b.file[compat], 1);
    EXPECT_EQ(b.file[compat + 1], 8);
    EXPECT_EQ(b.at<uint16_t>(compat + 2), 0x014C);
    EXPECT_EQ(b.at<uint32_t>(compat + 4), b.sym("compat_pe_entry"));
    EXPECT_NE(b.at<uint32_t>(compat + 4), 0u);
    for (uint64_t i = 8; i < PAGE; i++) ASSERT_EQ(b.file[compat + i], 0) << "after the record, at " << i;
}

TEST_F(ImageLayout, NothingReadAfterDecodingPrecedesThePayloadEnd) {
    uint64_t payload_end = pm() + b.at<uint32_t>(0x248) + b.at<uint32_t>(0x24C);
    for (const elf_section &s : b.linked.sections) {
        // Bit 1 of the ELF flags marks sections that occupy memory. Empty sections and those
        // before the protected-mode part are left out because decoding does not affect them.
        if (!(s.flags & 2) || !s.size || s.addr < pm()) continue;
        // These two are finished with once decoding is done, so they may be overwritten; all other
        // sections must come after them.
        if (s.name == ".head.text" || s.name == ".payload") {
            EXPECT_LE(s.addr + s.size, payload_end) << s.name;
        } else {
            EXPECT_GE(s.addr, payload_end) << s.name;
        }
    }
}

TEST_F(ImageLayout, ZeroInitialisedDataAndPageTablesCloseTheImage) {
    uint64_t bss = b.sym("__bss_start"), tables = b.sym("__page_tables_start"), end = b.sym("__image_end");
    EXPECT_EQ(bss % PAGE, 0u);
    EXPECT_GE(bss, b.sym("__data_init_end"));
    // With the alignment check above, this means .bss starts on the first page boundary after the
    // initialised data, with no spare page between.
    EXPECT_LT(bss - b.sym("__data_init_end"), PAGE);
    EXPECT_EQ(b.sym("boot_stack"), bss);
    EXPECT_EQ(b.sym("boot_stack_top"), bss + 0x4000);
    // The 33 pages are 6 early tables, 26 for the identity map and 1 final top-level table, as the
    // three offsets below confirm.
    EXPECT_EQ(end - tables, 33u * PAGE);
    EXPECT_EQ(b.sym("early_page_tables"), tables);
    EXPECT_EQ(b.sym("identity_map_buffer"), tables + 6 * PAGE);
    EXPECT_EQ(b.sym("final_top_level_table"), tables + 32 * PAGE);
    EXPECT_EQ(b.sym("boot_heap_area") >= bss && b.sym("boot_heap_area") < tables, true);
}

TEST_F(ImageLayout, InitSizeLeavesRoomToDecodeInPlace) {
    uint64_t init_size = b.at<uint32_t>(0x260);
    uint64_t packed = b.at<uint32_t>(0x24C), payload_offset = b.at<uint32_t>(0x248);
    uint64_t unpacked = b.info_number("unpacked_length"), span = b.info_number("kernel_image_span");
    uint64_t extent = b.sym("__image_end") - pm(), copied = b.sym("__bss_start") - pm();
    // Room the output needs beyond the packed size. It is signed because a payload that hardly
    // shrank could make it negative, which the next line turns into 0. With 0x1000000 unpacked and
    // 0x400000 packed it is 0xC30000.
    int64_t grow = (int64_t)(unpacked + unpacked / 256 + 0x20000) - (int64_t)packed;
    // The largest of three needs: decoding without overtaking the reader, the kernel's full span,
    // and keeping the copy clear of zero-initialised data at the load address. The third is the
    // later stack condition solved for init_size.
    uint64_t expected = std::max({extent + round_up(grow > 0 ? grow : 0, PAGE), span, 2 * extent - copied});
    EXPECT_EQ(init_size, expected);
    EXPECT_EQ(init_size % PAGE, 0u);

    // The head copies the image to D = output + init_size - extent and the
    // decoder writes output ... output + unpacked while reading the frame at
    // D + payload_offset: the reader must stay the margin ahead.
    uint64_t frame_end = init_size - extent + payload_offset + packed - 4;
    EXPECT_GE(frame_end, unpacked + b.info_number("decompression_margin"));
    // Writes to the zero-initialised data at the load address never reach
    // the stack in the copy.
    EXPECT_GE(init_size - extent, extent - copied);
    // The placed kernel fits.
    EXPECT_GE(init_size, unpacked);
    EXPECT_GE(init_size, span);
}

}  // namespace

// LoadOptions to the kernel command line: measurement of the raw bytes, the
// EFI_LOAD_OPTION unwrap, and the UTF-8 count with its quote-aware cut.
#include <cstring>

#include "entry-stub-test.h"
#include "kernel-image/entry-stub/efi-options.h"
#include "kernel-image/entry-stub/tagged-measurement.h"

namespace {

using fakefw::Bytes;
using fakefw::bytes_of;

struct CmdlineTest : EntryStubTest {
    // The line built from the current load options; also checks that its
    // pool buffer is exactly the line and its NUL.
    std::string build() {
        uint64_t address = build_cmdline_from_load_options(&fw.loaded_image);
        EXPECT_NE(address, 0u);
        // A marker that no expected line equals, so the caller's comparison fails too instead of
        // reading address 0.
        if (!address) return "<none>";
        std::string line(reinterpret_cast<const char *>(address));
        for (auto &block : fw.memory.live_pool())
            if (block.address == reinterpret_cast<void *>(address)) {
                EXPECT_EQ(block.size, line.size() + 1);
                EXPECT_EQ(block.type, EfiLoaderData);
            }
        // The text was copied above. Freeing the buffer here means the leak reports show only what
        // the code under test left behind.
        fw.bs->FreePool(reinterpret_cast<void *>(address));
        return line;
    }
    std::string build_from(std::u16string_view text) {
        fw.set_load_options_bytes(bytes_of(text));
        return build();
    }
};

// ---- UTF-16 to UTF-8

TEST_F(CmdlineTest, ConvertsTextToUtf8ByteForByte) {
    struct Case {
        const char *what;
        std::u16string input;
        std::string expected;
    } cases[] = {
        {"ascii with its NUL", std::u16string(u"console=ttyS0 quiet\0trailing", 28), "console=ttyS0 quiet"},
        {"two- and three-byte characters", u"name=\u00e9t\u00e9 \u4e2d\u6587",
         "name=\xc3\xa9t\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87"},
        {"a surrogate pair counts 4", u"smile=\xd83d\xde00!", "smile=\xf0\x9f\x98\x80!"},
        {"a lone high surrogate in the middle",
         u"a\xd800"
         u"b",
         "a\xef\xbf\xbd"
         "b"},
        {"a lone low surrogate",
         u"a\xdc00"
         u"b",
         "a\xef\xbf\xbd"
         "b"},
        {"quotes stay in the text", u"opt=\"a b\" x=\"\"", "opt=\"a b\" x=\"\""},
        {"an open quote at the end", u"opt=\"a b", "opt=\"a b"},
        {"a line feed ends the line", u"r\nnokaslr", "r"},
        {"a high surrogate as the very last unit", u"ab\xd83d", "ab"},
        // The replacement character is the last thing counted: it is still
        // written, and the pool block is exactly the line (build() checks).
        {"a lone high surrogate before a line feed", u"a\xd800\nb", "a\xef\xbf\xbd"},
        {"a lone high surrogate before a NUL", std::u16string(u"a\xd800\0b", 4), "a\xef\xbf\xbd"},
        {"a lone high surrogate before a lone low one", u"\xdbff\xdbff\xdc00", "\xef\xbf\xbd\xf4\x8f\xb0\x80"},
        {"carriage return and tab are kept", u"a\tb\rc", "a\tb\rc"},
    };
    for (auto &c : cases) EXPECT_EQ(build_from(c.input), c.expected) << c.what;
    EXPECT_EQ(fw.memory.leak_report(), "");
}

TEST_F(CmdlineTest, EmptyOptionsGiveAnEmptyLineAndNoMeasurement) {
    fw.install_tcg2();
    fw.loaded_image.LoadOptions = nullptr;
    fw.loaded_image.LoadOptionsSize = 0;
    // Even without options the result is a real buffer holding a lone NUL, since the helper
    // rejects address 0.
    EXPECT_EQ(build(), "");
    EXPECT_TRUE(fw.tcg2->events.empty());

    // An odd last byte is no unit.
    fw.set_load_options_bytes(Bytes{'a', 0, 'b'});
    EXPECT_EQ(build(), "a");
}

// ---- the 2047-byte cut

TEST_F(CmdlineTest, LongLinesAreCutAtTheLastUnquotedBlank) {
    struct Case {
        const char *what;
        std::u16string input;
        // The line may take 2047 bytes besides its NUL. In the multi-byte case 10 + 1 + 2035 =
        // 2046 bytes fit, but the two-byte character would make 2048, so the line falls back to
        // the blank at 10. In the quoted case the blank at 1504 lies inside quotes, which leaves
        // the one at 1000. With no blank at all nothing is kept.
        size_t expected_length;
        int reported;  // -1: no message
    } cases[] = {
        {"2047 characters fit", std::u16string(2047, u'a'), 2047, -1},
        {"3000 characters without a blank", std::u16string(3000, u'x'), 0, 0},
        {"a blank at 2000 of 2100", std::u16string(2000, u'a') + u" " + std::u16string(99, u'b'), 2000, 2000},
        {"a quoted blank is no cut point",
         std::u16string(1000, u'a') + u" k=\"" + std::u16string(500, u'b') + u" " + std::u16string(600, u'c') + u"\"",
         1000, 1000},
        {"the cut falls before a multi-byte character that would overflow",
         std::u16string(10, u'a') + u" " + std::u16string(2035, u'b') + u"\u00e9", 10, 10},
        {"a line feed before the limit ends it without a message",
         std::u16string(5, u'a') + u"\n" + std::u16string(3000, u'b'), 5, -1},
    };
    for (auto &c : cases) {
        // Each case checks the whole console text, so an earlier message has to go first.
        fw.con_out.clear_capture();
        std::string line = build_from(c.input);
        EXPECT_EQ(line.size(), c.expected_length) << c.what;
        if (c.reported < 0)
            EXPECT_EQ(console(), "") << c.what;
        else
            EXPECT_EQ(console(), "EFI stub: ERROR: Command line is too long: truncated to " +
                                     std::to_string(c.reported) + " bytes\r\n")
                << c.what;
    }
    // What is kept is the text before the cut point, not a re-encoded copy.
    EXPECT_EQ(build_from(std::u16string(2000, u'a') + u" " + std::u16string(99, u'b')), std::string(2000, 'a'));
}

TEST_F(CmdlineTest, NoPoolForTheLineGivesZero) {
    fw.set_load_options(u"quiet");
    fw.memory.fail_nth_allocation = 1;
    // Called directly, because the helper treats address 0 as a failure.
    EXPECT_EQ(build_cmdline_from_load_options(&fw.loaded_image), 0u);
}

// ---- PCR 9 measurement of the raw options

TEST_F(CmdlineTest, MeasuresTheRawOptionsBeforeAnyUnwrapOrCut) {
    auto &tcg2 = fw.install_tcg2();
    // The line feed ends the command line after one character, so the event data shows whether the
    // measurement took the full input or the shortened line.
    Bytes raw = bytes_of(u"r\nsecond half, also measured");
    fw.set_load_options_bytes(raw);
    EXPECT_EQ(build(), "r");
    ASSERT_EQ(tcg2.events.size(), 1u);
    const auto &event = tcg2.events[0];
    EXPECT_EQ(event.index, 9u);
    EXPECT_EQ(event.type, EV_EVENT_TAG);
    EXPECT_EQ(event.flags, 0u);
    EXPECT_EQ(event.data, raw);
    // TaggedEventID, TaggedEventDataSize, the description with its NUL.
    Bytes expected = {0xed, 0x22, 0x3b, 0x8f, 26, 0, 0, 0};
    // 25 characters and the NUL make the 26 in the size field above; the array's sizeof counts the
    // NUL as well.
    const char description[] = "LOADED_IMAGE::LoadOptions";
    expected.insert(expected.end(), description, description + sizeof description);
    EXPECT_EQ(event.event, expected);
    EXPECT_EQ(fw.memory.leak_report(), "");
}

// ---- EFI_LOAD_OPTION descriptors

// A descriptor as boot managers store Boot#### variables.
struct LoadOption {
    UINT32 attributes = 1;  // ACTIVE
    std::u16string description = u"Orvix";
    Bytes file_path;  // the device path nodes
    // Added to the length field only, while the path bytes stay as they are, so the field can be
    // made to disagree with the path.
    int path_length_delta = 0;
    Bytes optional_data;

    LoadOption() {
        fakefw::DevicePath path;
        // Two real nodes come before the end node, so a parser has to walk from node to node to
        // find the end.
        path.hard_drive(1, 2048, 4096, EFI_GUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}).file_path(u"\\EFI\\orvix.efi");
        file_path = path.bytes();
    }
    Bytes bytes() const {
        // The packed header is 4 bytes of attributes and 2 of path length. Description, path and
        // optional data follow without padding.
        Bytes out(6);
        memcpy(out.data(), &attributes, 4);
        UINT16 length = (UINT16)(file_path.size() + path_length_delta);
        memcpy(out.data() + 4, &length, 2);
        Bytes text = bytes_of(description);
        out.insert(out.end(), text.begin(), text.end());
        // The two zero bytes are the UTF-16 NUL that ends the description; the path starts right
        // after it.
        out.push_back(0);
        out.push_back(0);
        out.insert(out.end(), file_path.begin(), file_path.end());
        out.insert(out.end(), optional_data.begin(), optional_data.end());
        return out;
    }
};

// Both lines come as a pair, once, until the option state is reset.
constexpr const char
    *descriptor_warnings = "EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
                           "EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";

TEST_F(CmdlineTest, AWholeDescriptorGivesItsOptionalDataAndWarnsOncePerBoot) {
    auto &tcg2 = fw.install_tcg2();
    LoadOption option;
    option.optional_data = bytes_of(u"root=/dev/vda quiet");
    fw.set_load_options_bytes(option.bytes());
    EXPECT_EQ(build(), "root=/dev/vda quiet");
    EXPECT_EQ(console(), descriptor_warnings);
    ASSERT_EQ(tcg2.events.size(), 1u);
    EXPECT_EQ(tcg2.events[0].data, option.bytes());  // the descriptor itself is measured

    fw.con_out.clear_capture();
    EXPECT_EQ(build(), "root=/dev/vda quiet");
    EXPECT_EQ(console(), "");

    // OptionalData after a device path node of odd length starts at an odd
    // address: the units are read there as they stand.
    reset_option_state();
    option.file_path = Bytes{0x01, 0x01, 5, 0, 0xaa, 0x7f, 0xff, 4, 0};
    option.optional_data = bytes_of(u"quiet \u00e9\xd83d\xde00");
    fw.set_load_options_bytes(option.bytes());
    EXPECT_EQ(build(), "quiet \xc3\xa9\xf0\x9f\x98\x80");

    // Without OptionalData the line is empty.
    reset_option_state();
    option.optional_data.clear();
    fw.set_load_options_bytes(option.bytes());
    fw.con_out.clear_capture();
    EXPECT_EQ(build(), "");
    EXPECT_EQ(console(), descriptor_warnings);
}

TEST_F(CmdlineTest, DescriptorDetectionRules) {
    // Hands back the pointer and size after the call. The pointer leads into the caller's bytes,
    // so those must outlive the result.
    auto unwrapped = [](const Bytes &bytes) {
        const void *options = bytes.data();
        UINT32 size = (UINT32)bytes.size();
        unwrap_load_option_descriptor(&options, &size);
        return std::make_pair(options, size);
    };
    LoadOption good;
    good.optional_data = bytes_of(u"x=1");
    Bytes good_bytes = good.bytes();
    auto result = unwrapped(good_bytes);
    // "x=1" is three UTF-16 units, so the result must point at the last 6 bytes of the descriptor.
    EXPECT_EQ(result.first, good_bytes.data() + good_bytes.size() - 6);
    EXPECT_EQ(result.second, 6u);

    struct Case {
        const char *what;
        Bytes bytes;
    };
    std::vector<Case> plain;
    {
        LoadOption o = good;
        // The walk over the nodes must end exactly where the length field says. One byte more or
        // less breaks that, although the path itself is intact.
        o.path_length_delta = 1;
        plain.push_back({"FilePathListLength one byte long", o.bytes()});
        o.path_length_delta = -1;
        plain.push_back({"FilePathListLength one byte short", o.bytes()});
    }
    {
        LoadOption o = good;
        o.attributes = 0x2;  // a bit outside the known ones
        plain.push_back({"unknown attribute bit", o.bytes()});
        o.attributes = 0x00002000;
        plain.push_back({"attribute bit above the category", o.bytes()});
    }
    {
        LoadOption o = good;
        // The end node is the last 4 bytes of the path. Optional data is dropped as well, so that
        // no later bytes can pass for a node.
        o.file_path.resize(o.file_path.size() - 4);  // no end node
        o.optional_data.clear();
        plain.push_back({"no end-of-path node", o.bytes()});
    }
    {
        LoadOption o = good;
        // Bytes 2 and 3 of a node hold its little-endian length, which counts the 4-byte header,
        // so 3 is impossible.
        o.file_path[2] = 3;  // first node shorter than its header
        o.file_path[3] = 0;
        plain.push_back({"node length below 4", o.bytes()});
    }
    {
        // After the 6 header bytes come "a" and "b" and then the data ends, so the search for the
        // NUL must stop at the size.
        Bytes bytes = {1, 0, 0, 0, 4, 0, 'a', 0, 'b', 0};
        plain.push_back({"description without its NUL", bytes});
    }
    plain.push_back({"fewer than 6 bytes", Bytes{1, 0, 0, 0, 4}});
    plain.push_back({"ordinary text", bytes_of(u"root=/dev/vda")});

    for (auto &c : plain) {
        auto r = unwrapped(c.bytes);
        // A rejected input must come back with pointer and size untouched, because the caller then
        // converts it as plain text.
        EXPECT_EQ(r.first, c.bytes.data()) << c.what;
        EXPECT_EQ(r.second, c.bytes.size()) << c.what;
    }
    // Instance ends (0x7f/0x01) and a set high type bit on the end node:
    // the walk goes on to the end of the entire path (Type & 0x7f).
    {
        LoadOption o = good;
        Bytes instance_end = {0x7f, 0x01, 4, 0};
        // Goes in before the last 4 bytes, so the path holds an instance end and then the real end
        // node.
        o.file_path.insert(o.file_path.end() - 4, instance_end.begin(), instance_end.end());
        // This is the type byte of the final node: 0xff & 0x7f is 0x7f, so it still counts as an
        // end.
        o.file_path[o.file_path.size() - 4] = 0xff;
        Bytes bytes = o.bytes();
        auto r = unwrapped(bytes);
        EXPECT_EQ(r.second, 6u);
    }
    EXPECT_EQ(console(), descriptor_warnings);  // once, for the first descriptor
}

TEST_F(CmdlineTest, AMalformedDescriptorIsConvertedAsPlainTextWithoutWarnings) {
    LoadOption option;
    option.optional_data = bytes_of(u"root=x");
    option.path_length_delta = 1;
    fw.set_load_options_bytes(option.bytes());
    std::string line = build();
    // Read as text, the attributes value 1 gives the units 0x0001 and 0x0000. The second is a NUL,
    // so the line stops long before the optional data.
    EXPECT_NE(line, "root=x");
    EXPECT_EQ(console(), "");
}

}  // namespace

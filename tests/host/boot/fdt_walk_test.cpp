// The root "compatible" lookup and the match against a string, over blobs
// made to break each rule of the walk.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "boot/devicetree.h"
#include "fdt-builder.h"
#include "stub-test.h"

using fakefw::Bytes;
using namespace std::string_literals;

class FdtWalkTest : public StubTest {};

namespace {

// Aligned storage for a blob; `shift` bytes in, to misalign it on purpose.
struct Placed {
    // Words rather than bytes, so that the start is aligned to 4 and `shift` alone decides the
    // alignment of the blob.
    std::vector<uint32_t> storage;
    const void *at;
    // The two extra words cover a blob size that is not a multiple of 4 and leave room for a shift
    // of up to 5 bytes. `at` points into this object's storage, so a copy of a Placed would still
    // point at the original.
    Placed(const Bytes &blob, size_t shift = 0) : storage(blob.size() / 4 + 2) {
        uint8_t *p = (uint8_t *)storage.data() + shift;
        memcpy(p, blob.data(), blob.size());
        at = p;
    }
};

// The result of the lookup points into the blob, so it is copied before `placed` goes away. <NULL>
// stands for a null result, which a std::string cannot hold.
std::string compatible_of(const Bytes &blob) {
    Placed placed(blob);
    const char *c = devicetree_get_compatible(placed.at);
    return c ? std::string(c) : "<NULL>";
}

}  // namespace

TEST_F(FdtWalkTest, MalformedBlobsHaveNoRootCompatible) {
    struct Case {
        const char *what;
        // A function and not a blob, so that each blob is built inside the loop, under the trace
        // that names its row.
        std::function<Bytes()> make;
        std::string expected;
    };
    auto good = [] { return FdtBuilder::with_compatible("board-a").build(); };
    // Takes the good blob and overwrites one header field, leaving the rest of the header and all
    // the blocks as they were.
    auto patched = [good](size_t field, uint32_t value) {
        return [=] {
            Bytes b = good();
            FdtBuilder::put(b, field, value);
            return b;
        };
    };
    // Builds a blob with a correct header around whatever the body writes. Many bodies stop right
    // after a property and never close the node or write END: the lookup has to answer from what
    // comes first and stop at the end of the block.
    auto walk = [](std::function<void(FdtBuilder &)> body) {
        return [=] {
            FdtBuilder b;
            body(b);
            return b.build();
        };
    };

    // In the good blob the structure block starts at 56 (0x38) and holds 13 words, 52 bytes, so
    // the strings block starts at 108; its 11 bytes bring the total to 119. The patched values are
    // chosen against these numbers. A strings size of 0xFFFFFFF0, for example, added to 108 in 32
    // bits gives 92, which looks as if it fits into 119.
    const Case cases[] = {
        {"well formed", good, "board-a"},
        {"wrong magic", patched(FDT_F_MAGIC, 0xd00dfeee), "<NULL>"},
        {"strings beyond totalsize",
         [good] {
             Bytes b = good();
             // The strings block would run from 108 to 227, past the total size of 119.
             FdtBuilder::put(b, FDT_F_SIZE_STRINGS, (uint32_t)b.size());
             return b;
         },
         "<NULL>"},
        {"strings offset + size wraps in 32 bits", patched(FDT_F_SIZE_STRINGS, 0xFFFFFFF0), "<NULL>"},
        {"struct offset not a multiple of 4", patched(FDT_F_OFF_STRUCT, 0x3A), "<NULL>"},
        {"struct size not a multiple of 4", patched(FDT_F_SIZE_STRUCT, 0x3E), "<NULL>"},
        {"struct block after the strings block", patched(FDT_F_OFF_STRINGS, 0x38), "<NULL>"},
        {"struct offset + size wraps in 32 bits",
         [good] {
             Bytes b = good();
             // In 32 bits 0xFFFFFFF0 + 0x20 is 0x10, an end that seems to lie well before the
             // strings block at 108.
             FdtBuilder::put(b, FDT_F_OFF_STRUCT, 0xFFFFFFF0);
             FdtBuilder::put(b, FDT_F_SIZE_STRUCT, 0x20);
             return b;
         },
         "<NULL>"},
        {"empty struct block at 0",
         [good] {
             Bytes b = good();
             // Zero is a multiple of 4 and an empty block lies inside any bounds, so this header
             // breaks no range rule. There is simply no first token to read.
             FdtBuilder::put(b, FDT_F_OFF_STRUCT, 0);
             FdtBuilder::put(b, FDT_F_SIZE_STRUCT, 0);
             return b;
         },
         "<NULL>"},
        {"END_NODE first", walk([](FdtBuilder &b) { b.end_node().token(FdtBuilder::END); }), "<NULL>"},
        {"named first node", walk([](FdtBuilder &b) { b.begin_node("soc").prop("compatible", "x\0"s); }), "<NULL>"},
        {"BEGIN_NODE as the last word", walk([](FdtBuilder &b) { b.token(FdtBuilder::NOP).token(1); }), "<NULL>"},
        {"unknown token", walk([](FdtBuilder &b) { b.begin_node().token(7); }), "<NULL>"},
        {"NOPs are skipped", walk([](FdtBuilder &b) {
             // A NOP may stand before the root node as well as between its parts.
             b.token(FdtBuilder::NOP).begin_node().token(FdtBuilder::NOP).prop("compatible", "n\0"s);
         }),
         "n"},
        {"other properties are skipped", walk([](FdtBuilder &b) {
             // Skipping needs the length of each value, rounded up to whole words, to find the
             // next token.
             b.begin_node().prop("model", "Board A\0"s).prop("#size-cells", "\0\0\0\1"s).prop("compatible", "c\0"s);
         }),
         "c"},
        {"first compatible decides",
         walk([](FdtBuilder &b) { b.begin_node().prop("compatible", "one\0"s).prop("compatible", "two\0"s); }), "one"},
        {"several strings: the value starts with the first",
         walk([](FdtBuilder &b) { b.begin_node().prop("compatible", "board-a\0soc-b\0"s); }), "board-a"},
        {"compatible of length 0", walk([](FdtBuilder &b) { b.begin_node().prop("compatible", "").token(2); }),
         "<NULL>"},
        {"compatible without its NUL", walk([](FdtBuilder &b) { b.begin_node().prop("compatible", "abcd"); }),
         "<NULL>"},
        {"compatible after the first child",
         walk([](FdtBuilder &b) { b.begin_node().begin_node("cpus").end_node().prop("compatible", "late\0"s); }),
         "<NULL>"},
        {"property without a value word", walk([](FdtBuilder &b) {
             b.begin_node();
             // The words are added directly because the block has to end right after the name
             // offset, with nothing where a value would start.
             b.words.insert(b.words.end(), {FdtBuilder::PROP, 0, b.name_offset("compatible")});
         }),
         "<NULL>"},
        {"compatible value past the block",
         walk([](FdtBuilder &b) { b.begin_node().prop_raw(9, b.name_offset("compatible"), "abc\0"s); }), "<NULL>"},
        {"name too close to the end of the strings block", walk([](FdtBuilder &b) {
             // Entering the name first puts it at offset 0 of a strings block of 11 bytes. An
             // offset of 4 leaves 7 of them, too few to hold "compatible" and its NUL, so that
             // property counts as some other one and the search goes on.
             b.name_offset("compatible");
             b.begin_node().prop_raw(2, 4, "x\0"s).prop("compatible", "after\0"s);
         }),
         "after"},
        // nameoff + 10 wraps to 2 in 32 bits: the name would be read 4 GiB away.
        {"name offset that wraps", walk([](FdtBuilder &b) {
             b.name_offset("compatible");
             b.begin_node().prop_raw(4, 0xFFFFFFF8, "abc\0"s).prop("compatible", "after\0"s);
         }),
         "after"},
        // (length + 3) / 4 wraps to 0 in 32 bits: the skip would land on the
        // words of the value, here a well-formed compatible.
        {"value length that wraps on a skipped property", walk([](FdtBuilder &b) {
             // 0xFFFFFFFD + 3 is exactly 2 to the power of 32. The empty value adds no words, so
             // the next property follows the name offset at once.
             b.begin_node().prop_raw(0xFFFFFFFD, b.name_offset("model"), "").prop("compatible", "hidden\0"s);
         }),
         "<NULL>"},
        // ... and on the compatible itself its last byte would be read 4 GiB away.
        {"value length that wraps on compatible", walk([](FdtBuilder &b) {
             b.begin_node().prop_raw(0xFFFFFFFD, b.name_offset("compatible"), "abc\0"s).token(2);
         }),
         "<NULL>"},
    };
    for (const Case &c : cases) {
        // All rows share one check, so the trace is what tells which of them failed.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(compatible_of(c.make()), c.expected);
    }
}

// The check before an install: the firmware's fix-up and the kernel read a
// blob as its header says, so every block must lie inside the bytes given.
TEST_F(FdtWalkTest, CheckRefusesBlobsThatLeaveTheirBytes) {
    struct Case {
        const char *what;
        std::function<Bytes()> make;
        size_t size;  // bytes handed in; 0: the blob's length
        bool valid;
    };
    auto good = [] { return FdtBuilder::with_compatible("board-a").build(); };
    auto patched = [good](std::vector<std::pair<size_t, uint32_t>> fields) {
        return [=] {
            Bytes b = good();
            for (auto [field, value] : fields) FdtBuilder::put(b, field, value);
            return b;
        };
    };
    // One reservation before the closing entry; every later block 16 bytes on.
    auto reserving = [good](bool closed) {
        return [=] {
            Bytes b = good();
            Bytes entry = {0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x10, 0};
            b.insert(b.begin() + 40, entry.begin(), entry.end());
            for (size_t field : {FDT_F_TOTALSIZE, FDT_F_OFF_STRUCT, FDT_F_OFF_STRINGS}) {
                uint32_t v = (uint32_t)b[field] << 24 | (uint32_t)b[field + 1] << 16 | b[field + 2] << 8 | b[field + 3];
                FdtBuilder::put(b, field, v + 16);
            }
            // Unclosed: the map starts at the entry's copy at the blob's end.
            if (!closed) {
                b.insert(b.end(), entry.begin(), entry.end());
                FdtBuilder::put(b, FDT_F_TOTALSIZE, (uint32_t)b.size());
                FdtBuilder::put(b, FDT_F_OFF_RSVMAP, (uint32_t)b.size() - 16);
            }
            return b;
        };
    };
    auto sixty_four = [](uint32_t magic, uint32_t total) {
        return [=] {
            Bytes b(64, 0);
            FdtBuilder::put(b, 0, magic);
            FdtBuilder::put(b, 4, total);
            return b;
        };
    };
    const size_t n = good().size();

    const Case cases[] = {
        {"well formed", good, 0, true},
        {"bytes beyond totalsize are allowed", good, n + 100, true},
        {"a reservation, then the closing entry", reserving(true), 0, true},
        {"64 bytes claiming a total size of 1 MiB", sixty_four(FDT_MAGIC, 1u << 20), 0, false},
        {"64 bytes without the magic", sixty_four(0, 64), 0, false},
        {"wrong magic", patched({{FDT_F_MAGIC, 0xd00dfeee}}), 0, false},
        {"shorter than the header", good, 39, false},
        {"one byte short of totalsize", good, n - 1, false},
        {"totalsize inside the header", patched({{FDT_F_TOTALSIZE, 36}}), 0, false},
        {"structure block past totalsize", patched({{FDT_F_SIZE_STRUCT, (uint32_t)n}}), 0, false},
        {"structure block inside the header", patched({{FDT_F_OFF_STRUCT, 8}}), 0, false},
        {"structure offset past totalsize", patched({{FDT_F_OFF_STRUCT, (uint32_t)n + 4}, {FDT_F_SIZE_STRUCT, 0}}), 0,
         false},
        {"strings block past totalsize", patched({{FDT_F_SIZE_STRINGS, (uint32_t)n}}), 0, false},
        {"strings offset + size past 2^32", patched({{FDT_F_SIZE_STRINGS, 0xFFFFFFF0}}), 0, false},
        {"reservation map inside the header", patched({{FDT_F_OFF_RSVMAP, 0}}), 0, false},
        {"reservation map's closing entry past totalsize", patched({{FDT_F_OFF_RSVMAP, (uint32_t)n - 8}}), 0, false},
        {"reservation map without a closing entry", reserving(false), 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes blob = c.make();
        size_t size = c.size ? c.size : blob.size();
        blob.resize(std::max(blob.size(), size));
        EXPECT_EQ(devicetree_check(blob.data(), size), c.valid);
    }
}

TEST_F(FdtWalkTest, MisalignedBlobHasNoCompatible) {
    Bytes blob = FdtBuilder::with_compatible("board-a").build();
    // Two bytes in, the address is even but not a multiple of 4, as the walk over 32-bit words
    // needs.
    Placed placed(blob, 2);
    EXPECT_EQ(devicetree_get_compatible(placed.at), nullptr);
    // The match reports a blob it cannot use as an invalid parameter; not found is kept for a
    // readable blob that names another board.
    EXPECT_EQ(devicetree_match_by_compatible(placed.at, blob.size(), "board-a"), EFI_INVALID_PARAMETER);
}

TEST_F(FdtWalkTest, MatchByCompatible) {
    Bytes blob = FdtBuilder::with_compatible("board-a\0soc-b").build();
    Placed placed(blob);
    EXPECT_EQ(devicetree_match_by_compatible(placed.at, blob.size(), "board-a"), EFI_SUCCESS);
    // Only the first string counts, and the whole of it.
    EXPECT_EQ(devicetree_match_by_compatible(placed.at, blob.size(), "soc-b"), EFI_NOT_FOUND);
    EXPECT_EQ(devicetree_match_by_compatible(placed.at, blob.size(), "board"), EFI_NOT_FOUND);
    EXPECT_EQ(devicetree_match_by_compatible(placed.at, blob.size(), "board-a2"), EFI_NOT_FOUND);
    // The caller's size must hold the header and the whole blob.
    EXPECT_EQ(devicetree_match_by_compatible(placed.at, blob.size() - 1, "board-a"), EFI_INVALID_PARAMETER);
    // One byte less than the 40-byte header, so not even the total size may be taken from the
    // blob.
    EXPECT_EQ(devicetree_match_by_compatible(placed.at, 39, "board-a"), EFI_INVALID_PARAMETER);

    // This tree is well formed, but a root without a compatible gives the same error as a broken
    // blob, not EFI_NOT_FOUND.
    Bytes none = FdtBuilder().begin_node().end_node().token(FdtBuilder::END).build();
    Placed no_compatible(none);
    EXPECT_EQ(devicetree_match_by_compatible(no_compatible.at, none.size(), "board-a"), EFI_INVALID_PARAMETER);
}

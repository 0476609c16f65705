// The initrd: LoadFile2 on the initrd media device path first, else the
// "initrd=" files, measured into PCR 9 and published as a table.
#include <cstring>

#include "efi/guids.h"
#include "entry-stub-test.h"
#include "kernel-image/entry-stub/efi-log.h"
#include "kernel-image/entry-stub/efi-options.h"
#include "kernel-image/entry-stub/initrd.h"
#include "kernel-image/entry-stub/tagged-measurement.h"

namespace {

using fakefw::Bytes;
using fakefw::bytes_of;
using fakefw::DevicePath;

// The low byte of i * 7 comes round again after 256 bytes, so the page number i >> 12 is added to
// make neighbouring 4 KiB pages differ. With seed 1, byte 0 is 1, byte 1 is 8 and byte 4096 is 2.
Bytes pattern(size_t size, UINT8 seed) {
    Bytes out(size);
    for (size_t i = 0; i < size; i++) out[i] = (UINT8)(seed + i * 7 + (i >> 12));
    return out;
}

Bytes concat(const Bytes &a, const Bytes &b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Limits are the highest address that may be used, not one past it: this one lets a buffer end at
// 2 GiB exactly.
constexpr UINT64 SOFT_LIMIT = 0x7fffffff;
constexpr UINT64 NO_LIMIT = ~0ull;

struct InitrdTest : EntryStubTest {
    fakefw::FakeVolume *image_volume = nullptr;
    initrd_location_table *table = nullptr;

    // The volume's handle becomes the image's device handle, which is where plain "initrd=" names
    // are looked up.
    InitrdTest() {
        image_volume = &fw.add_volume(DevicePath().pci(1, 0));
        fw.loaded_image.DeviceHandle = image_volume->handle;
    }
    // Clears the table first, so a pointer from an earlier call in the same test cannot pass for a
    // new result. Without an image the stub gets a null loaded image, as from the handover
    // entries.
    EFI_STATUS obtain(UINT64 soft = SOFT_LIMIT, UINT64 hard = NO_LIMIT, bool with_image = true) {
        table = nullptr;
        return obtain_initrd(with_image ? &fw.loaded_image : nullptr, soft, hard, &table);
    }
    // Reads the initrd back through its physical address, which works because the fake firmware's
    // memory lies in the test's own address space. A null table gives an empty result, so
    // comparing against non-empty data also catches a missing table.
    Bytes initrd() const {
        if (!table) return {};
        const UINT8 *p = reinterpret_cast<const UINT8 *>((uintptr_t)table->base);
        return Bytes(p, p + table->size);
    }
    // The table is the configuration table, in loader-data pool.
    void expect_published() {
        // A fatal failure here leaves this helper but not the test that called it.
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(fw.config_table(INITRD_MEDIA_GUID), table);
        bool in_pool = false;
        // The block must match in address, size and type. TableFailuresFreeTheInitrd picks out the
        // table's allocation by the same 16 bytes, so the two change together.
        for (auto &b : fw.memory.live_pool())
            if (b.address == table) in_pool = b.size == 16 && b.type == EfiLoaderData;
        EXPECT_TRUE(in_pool);
    }
    // Fits calls that failed or found no initrd. After an earlier success in the same test it
    // would fail, since that table and its pages are still live.
    void expect_nothing_left() {
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(fw.config_table(INITRD_MEDIA_GUID), nullptr);
        EXPECT_EQ(fw.memory.leak_report(), "");
        EXPECT_EQ(image_volume->open_handles(), 0u);
    }
};

// ---- LoadFile2

TEST_F(InitrdTest, LoadFile2InitrdIsCopiedMeasuredAndPublished) {
    // The messages about success appear at the debug threshold; at the default one the console
    // shows warnings and errors.
    log_threshold = LOG_THRESHOLD_DEBUG;
    // The odd 123 bytes make the size differ from the page-rounded allocation, so a table holding
    // the rounded size would be noticed.
    Bytes data = pattern(3 * MiB + 123, 1);
    auto &provider = fw.install_initrd_load_file2(data);
    auto &tcg2 = fw.install_tcg2();
    // A file that could be loaded is offered as well, to show that LoadFile2 is taken first and
    // the option is then left alone.
    fw.set_load_options(u"initrd=\\ignored.img");
    image_volume->add_file("\\ignored.img", "not this");

    ASSERT_EQ(obtain(), EFI_SUCCESS);
    expect_published();
    EXPECT_EQ(initrd(), data);
    // One call asks for the size and one copies.
    EXPECT_EQ(provider.calls, 2u);
    // Anywhere under the hard limit: the fake's highest memory lies above 4 GiB.
    EXPECT_GE(table->base, 4 * GiB);
    EXPECT_EQ(table->base % EFI_PAGE_SIZE, 0u);
    auto pages = fw.memory.live_pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].type, EfiLoaderData);

    ASSERT_EQ(tcg2.events.size(), 1u);
    EXPECT_EQ(tcg2.events[0].index, 9u);
    EXPECT_EQ(tcg2.events[0].type, EV_EVENT_TAG);
    EXPECT_EQ(tcg2.events[0].data, data);
    // The event opens with a four-byte tag and a 32-bit little-endian length. The length 13 is the
    // 12 characters of "Orvix initrd" plus the terminating NUL, which sizeof also copies below.
    Bytes expected = {0xec, 0x22, 0x3b, 0x8f, 13, 0, 0, 0};
    const char description[] = "Orvix initrd";
    expected.insert(expected.end(), description, description + sizeof description);
    EXPECT_EQ(tcg2.events[0].event, expected);
    EXPECT_EQ(console(), "EFI stub: Loaded initrd from ORVIX_EFI_INITRD_MEDIA_GUID device path\r\n"
                         "EFI stub: Measured initrd data into PCR 9\r\n");
}

TEST_F(InitrdTest, LoadFile2HonoursTheHardLimit) {
    fw.install_initrd_load_file2(pattern(5000, 2));
    ASSERT_EQ(obtain(SOFT_LIMIT, 0xffffffff), EFI_SUCCESS);
    // The limit is inclusive: the last byte may lie at 0xffffffff, so the end may equal 4 GiB.
    EXPECT_LE(table->base + 5000, 0x100000000u);
}

// Whatever status the provider gives, the caller sees EFI_LOAD_ERROR. The size query has to answer
// EFI_BUFFER_TOO_SMALL, so even success counts as a failure there. In the last case the buffer
// already exists when the copy fails and must be freed again.
TEST_F(InitrdTest, LoadFile2Failures) {
    struct Case {
        const char *what;
        EFI_STATUS size_query, load;
    } cases[] = {
        {"size query answered with success", EFI_SUCCESS, EFI_SUCCESS},
        {"size query fails", EFI_DEVICE_ERROR, EFI_SUCCESS},
        {"the copy fails", EFI_BUFFER_TOO_SMALL, EFI_DEVICE_ERROR},
    };
    auto &provider = fw.install_initrd_load_file2(pattern(5000, 3));
    for (auto &c : cases) {
        fw.con_out.clear_capture();
        provider.size_query_status = c.size_query;
        provider.load_status = c.load;
        EXPECT_EQ(obtain(), EFI_LOAD_ERROR) << c.what;
        expect_nothing_left();
        EXPECT_EQ(console(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n") << c.what;
    }
}

// A LoadFile2 whose copying call reports a size of its own choosing.
struct ScriptedLoadFile2 {
    EFI_LOAD_FILE2_PROTOCOL protocol;  // first: the stub hands this address back
    Bytes data;
    // Written back by the copying call, whatever was really copied.
    UINTN reported = 0;
    // The size passed in by each call, in order.
    std::vector<UINTN> offered;
    // Starts true and turns false for good once a call brings a null path or one that is not at
    // its end node.
    bool path_was_end = true;
};

// A null buffer marks the size query. The incoming size is recorded before it is overwritten, and
// the copy is bounded by both the buffer and the data, so an untrue reported size never makes the
// fake itself overrun.
EFI_STATUS EFIAPI scripted_load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN,
                                     UINTN *size, void *buffer) {
    auto *s = reinterpret_cast<ScriptedLoadFile2 *>(self);
    s->path_was_end = s->path_was_end && path && device_path_is_end(path);
    s->offered.push_back(*size);
    if (!buffer) {
        *size = s->data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, s->data.data(), std::min<size_t>(*size, s->data.size()));
    *size = s->reported;
    return EFI_SUCCESS;
}

TEST_F(InitrdTest, TheSizeOfTheCopyingCallIsUsedButNeverExceedsTheBuffer) {
    ScriptedLoadFile2 provider;
    provider.protocol.LoadFile = scripted_load_file;
    provider.data = pattern(10000, 4);
    // Installed by hand on a new handle with the initrd media path, because the fake's ready-made
    // provider is replaced by the scripted one.
    fw.install_protocol(fw.add_device_handle(fakefw::initrd_media_path()), EFI_LOAD_FILE2_PROTOCOL_GUID,
                        &provider.protocol);

    // Less than the 10000 bytes announced: the table must carry 6000, though the buffer was
    // allocated for 10000.
    provider.reported = 6000;
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(table->size, 6000u);
    EXPECT_EQ(initrd(), Bytes(provider.data.begin(), provider.data.begin() + 6000));
    EXPECT_EQ(provider.offered, (std::vector<UINTN>{0, 10000}));
    EXPECT_TRUE(provider.path_was_end);  // the remaining path after the vendor node

    // More than the buffer holds: the size is cut to 10000, or readers of the table would run past
    // the allocation.
    provider.reported = 20000;
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(table->size, 10000u);
}

TEST_F(InitrdTest, NoinitrdWinsOverBothSources) {
    auto &provider = fw.install_initrd_load_file2(pattern(100, 5));
    image_volume->add_file("\\a.img", "aaaa");
    fw.set_load_options(u"initrd=\\a.img noinitrd");
    // The flag is set directly as well as written in the options, as obtain() is called on its own
    // here.
    opt_noinitrd = true;
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    // Not even the size query is made.
    EXPECT_EQ(provider.calls, 0u);
    expect_nothing_left();
}

// ---- "initrd=" files

TEST_F(InitrdTest, OptionFilesAreConcatenatedInOrderBelowTheSoftLimit) {
    log_threshold = LOG_THRESHOLD_DEBUG;
    // None of these sizes is a multiple of a page, so padding between files would show: b has to
    // start at offset 5001 and c right after b's last byte.
    Bytes a = pattern(5001, 6), b = pattern(3 * MiB + 7, 7), c = pattern(10, 8);
    image_volume->add_file("\\a.img", a);
    image_volume->add_file("\\b.img", b);
    image_volume->add_file("\\boot\\x\\c.img", c);
    // The names mix both kinds of slash and one has two leading separators; all must reach the
    // backslash paths added above.
    fw.set_load_options(u"root=/dev/vda initrd=\\a.img initrd=/b.img initrd=//boot/x\\c.img quiet");

    ASSERT_EQ(obtain(), EFI_SUCCESS);
    expect_published();
    EXPECT_EQ(initrd(), concat(concat(a, b), c));
    // SOFT_LIMIT is the last usable address, so the end may be one above it.
    EXPECT_LE(table->base + table->size, SOFT_LIMIT + 1);
    EXPECT_EQ(fw.memory.live_pages().size(), 1u);  // the smaller buffers went back
    EXPECT_EQ(image_volume->open_handles(), 0u);
    EXPECT_NE(console().find("EFI stub: Loaded initrd from command line option\r\n"), std::string::npos);
    // Without a measurement protocol nothing is said about measuring.
    EXPECT_EQ(console().find("Measured"), std::string::npos);
    EXPECT_EQ(console().find("WARNING"), std::string::npos);
}

TEST_F(InitrdTest, NamesAreFoundAnywhereAndEndAtBlanksNulsAndLineFeeds) {
    image_volume->add_file("\\a.img", "AAAA");
    image_volume->add_file("\\b.img", "BB");
    image_volume->add_file("\\c.img", "C");
    // The explicit length keeps the embedded NUL, where a plain literal would stop. The 41 units
    // are 13 for the first word, 1 line feed, 13 for the second, 1 NUL, 12 for the third and the
    // closing NUL. The match inside "xinitrd=" counts too, and the search goes on after the NUL.
    fw.set_load_options_bytes(bytes_of(std::u16string(u"xinitrd=a.img\ninitrd=\\b.img\0initrd=c.img", 41)));
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(initrd(), bytes_of("AAAABBC"));
}

TEST_F(InitrdTest, NoFilesMeansNoInitrd) {
    struct Case {
        const char *what;
        std::u16string options;
    } cases[] = {
        {"no initrd word", u"root=/dev/vda"},
        {"nothing after the option text", u"root=/dev/vda initrd="},
        {"only empty files", u"initrd=\\empty.img initrd=\\empty.img"},
        {"empty options", u""},
    };
    // An empty file opens without error but adds no bytes; a total of zero gives success without a
    // table.
    image_volume->add_file("\\empty.img", "");
    for (auto &c : cases) {
        fw.set_load_options(c.options);
        EXPECT_EQ(obtain(), EFI_SUCCESS) << c.what;
        expect_nothing_left();
    }
    // The handover entries have no loaded image: no files are looked for.
    fw.set_load_options(u"initrd=\\a.img");
    image_volume->add_file("\\a.img", "x");
    EXPECT_EQ(obtain(SOFT_LIMIT, NO_LIMIT, false), EFI_SUCCESS);
    expect_nothing_left();
}

TEST_F(InitrdTest, EmptyNamesAreSkipped) {
    // An empty name ("initrd=/", or "initrd=" before a blank as a generated
    // initrd=$VAR leaves it) would open "" on the volume, which firmware
    // refuses, failing the whole boot.
    image_volume->add_file("\\a.img", "AAAA");
    image_volume->add_file("\\b.img", "BB");
    struct Case {
        const char *what;
        std::u16string options;
        const char *expected;
    } cases[] = {
        {"a lone slash after a file", u"initrd=\\a.img initrd=/", "AAAA"},
        {"a blank after the option text", u"initrd= initrd=\\a.img", "AAAA"},
        {"separators only, between two files", u"initrd=\\a.img initrd=\\/ initrd=/b.img", "AAAABB"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        fw.set_load_options(c.options);
        ASSERT_EQ(obtain(), EFI_SUCCESS);
        EXPECT_EQ(initrd(), bytes_of(c.expected));
        EXPECT_EQ(image_volume->open_handles(), 0u);
    }
    // Only empty names: no initrd, and no file was looked for.
    UINTN opens = fw.call_count("File.Open");
    fw.set_load_options(u"initrd=/ initrd= x");
    EXPECT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(fw.call_count("File.Open"), opens);
    EXPECT_EQ(table, nullptr);
}

TEST_F(InitrdTest, WhatFirmwareRefusesToOpenEndsTheBoot) {
    // As on OVMF: a trailing separator names a directory, so a file is not
    // found; a directory opens, but reading it gives entries rather than its
    // reported size, a read failure.
    image_volume->add_file("\\a.img", "AAAA");
    image_volume->add_file("\\d\\x.img", "X");
    struct Case {
        std::u16string options;
        EFI_STATUS status;
        const char *message;
    } cases[] = {
        {u"initrd=\\a.img\\", EFI_NOT_FOUND, "EFI stub: ERROR: Failed to open file: a.img\\\r\n"},
        {u"initrd=\\d", EFI_LOAD_ERROR, "EFI stub: ERROR: Failed to read file\r\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(fakefw::narrow(c.options));
        fw.con_out.clear_capture();
        fw.set_load_options(c.options);
        EXPECT_EQ(obtain(), c.status);
        EXPECT_EQ(console().find(c.message), 0u) << console();
        expect_nothing_left();
    }
}

TEST_F(InitrdTest, OptionFilesInsideALoadOptionDescriptor) {
    image_volume->add_file("\\a.img", "descriptor");
    Bytes descriptor = {1, 0, 0, 0, 4, 0, 'd', 0, 0, 0, 0x7f, 0xff, 4, 0};
    Bytes optional = bytes_of(u"initrd=\\a.img");
    descriptor.insert(descriptor.end(), optional.begin(), optional.end());
    fw.set_load_options_bytes(descriptor);
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(initrd(), bytes_of("descriptor"));

    // A device path node of odd length puts the OptionalData at an odd address.
    Bytes odd = {1, 0, 0, 0, 9, 0, 'd', 0, 0, 0, 0x01, 0x01, 5, 0, 0xaa, 0x7f, 0xff, 4, 0};
    odd.insert(odd.end(), optional.begin(), optional.end());
    fw.set_load_options_bytes(odd);
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(initrd(), bytes_of("descriptor"));
}

TEST_F(InitrdTest, ChunkedReads) {
    Bytes data = pattern(2 * MiB + MiB / 2, 9);
    image_volume->add_file("\\big.img", data);
    fw.set_load_options(u"initrd=\\big.img");
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(initrd(), data);
    // 2.5 MiB is read as two full chunks and the half that remains, with no further read to find
    // the end of the file.
    EXPECT_EQ(image_volume->stats("\\big.img").read_sizes, (std::vector<UINTN>{MiB, MiB, MiB / 2}));

    opt_efi_nochunk = true;
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(initrd(), data);
    // The counts run on across calls: three chunked reads from before plus one for the whole file.
    EXPECT_EQ(image_volume->stats("\\big.img").read_sizes.size(), 4u);
    EXPECT_EQ(image_volume->stats("\\big.img").read_sizes.back(), data.size());

    // Short reads are continued where they ended.
    opt_efi_nochunk = false;
    // A read now returns at most 300000 bytes, so the file takes at least nine. Each must continue
    // from the bytes received, not the bytes asked for, or gaps would appear in the data.
    image_volume->faults("\\big.img").max_read = 300000;
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(initrd(), data);
}

TEST_F(InitrdTest, SoftLimitFallsBackToTheHardLimit) {
    std::vector<fakefw::AllocationRequest> requests;
    // Returning success lets the allocation go ahead; the hook just records. Pool requests are
    // left out so that the table's own allocation does not disturb the counts.
    fw.memory.fault = [&](const fakefw::AllocationRequest &r) {
        if (!r.pool) requests.push_back(r);
        return EFI_SUCCESS;
    };
    image_volume->add_file("\\a.img", pattern(9000, 10));
    fw.set_load_options(u"initrd=\\a.img");

    // No memory at all under a soft limit of 32 KiB.
    ASSERT_EQ(obtain(0x7fff, NO_LIMIT), EFI_SUCCESS);
    // The 9000 bytes need three pages. The first request, under the soft limit, finds none, and
    // the second repeats it with the hard limit.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].address, 0x7fffu);
    EXPECT_EQ(requests[1].address, NO_LIMIT);
    EXPECT_EQ(initrd(), pattern(9000, 10));

    // A soft limit at or above the hard one is not tried separately.
    requests.clear();
    ASSERT_EQ(obtain(0xffffffff, 0xffffffff), EFI_SUCCESS);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].address, 0xffffffffu);
}

TEST_F(InitrdTest, DevicePathTextNamesReadFromTheNamedDevice) {
    fw.install_device_path_text();
    // The first three fields are wider than a byte, so their order in memory differs from the way
    // they are written here.
    static const EFI_GUID vendor = {0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}};
    auto &other = fw.add_volume(DevicePath().vendor_hardware(vendor));
    other.add_file("\\dir\\x.img", "from the other volume");
    // The same name with other content, so that reading from the wrong volume changes the result.
    image_volume->add_file("\\dir\\x.img", "from the image volume");
    image_volume->add_file("\\plain.img", "+plain");

    std::string hex;
    const UINT8 *g = reinterpret_cast<const UINT8 *>(&vendor);
    // The text form takes the GUID's bytes in memory order: 0x12345678 becomes "78563412".
    for (int i = 0; i < 16; i++) {
        char two[3];
        snprintf(two, sizeof two, "%02x", g[i]);
        hex += two;
    }
    // A plain path converts to a file-path node only, which no device with a
    // file system matches: it is read from the image's volume.
    fw.set_load_options(fakefw::u16("initrd=Path(1,4," + hex + ")/\\dir\\x.img initrd=\\plain.img"));
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(initrd(), bytes_of("from the other volume+plain"));
    EXPECT_EQ(other.open_handles(), 0u);
    EXPECT_EQ(fw.memory.live_pool_count(), 1u);  // the table; the converted paths were freed

    // A device path that ends without a file-path node.
    fw.con_out.clear_capture();
    fw.set_load_options(fakefw::u16("initrd=Path(1,4," + hex + ")"));
    // The walk reaches the end node (7f, ff) where a file-path node is needed. That fails the load
    // instead of skipping the name.
    EXPECT_EQ(obtain(), EFI_LOAD_ERROR);
    EXPECT_EQ(console(), "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\r\n"
                         "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
}

TEST_F(InitrdTest, AVolumeWithoutFileSystemMeansNoInitrd) {
    fw.loaded_image.DeviceHandle = fw.add_device_handle(DevicePath().pci(2, 0));
    fw.set_load_options(u"initrd=\\a.img");
    // A device without a file system is reported but counts as having no initrd, unlike a missing
    // file on a working volume, which is an error.
    EXPECT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to handle fs_proto\r\n");
    expect_nothing_left();
}

TEST_F(InitrdTest, FileFailuresEndTheBootAndFreeWhatWasGathered) {
    struct Case {
        const char *what;
        // The lambdas below capture nothing, which is what lets them convert to this plain
        // function pointer.
        void (*set_up)(fakefw::FakeVolume &);
        const char *message;
        EFI_STATUS status;
    } cases[] = {
        {"missing file", [](fakefw::FakeVolume &) {}, "ERROR: Failed to open file: missing.img", EFI_NOT_FOUND},
        {"info fails",
         [](fakefw::FakeVolume &v) {
             v.add_file("\\missing.img", "x");
             v.faults("\\missing.img").get_info = EFI_DEVICE_ERROR;
         },
         "ERROR: Failed to get file info", EFI_DEVICE_ERROR},
        {"read fails",
         [](fakefw::FakeVolume &v) {
             // Three chunks long, so the failure can come after part of the file has been read.
             v.add_file("\\missing.img", pattern(3 * MiB, 1));
             v.faults("\\missing.img").read = EFI_DEVICE_ERROR;
             v.faults("\\missing.img").read_fail_after = 1;
         },
         "ERROR: Failed to read file", EFI_DEVICE_ERROR},
        {"read stops early with no data",
         [](fakefw::FakeVolume &v) {
             v.add_file("\\missing.img", pattern(50000, 1));
             // The file claims 50000 bytes but runs dry at 20000. A successful read of zero bytes
             // must become an error, or the loop would never finish.
             v.faults("\\missing.img").readable_size = 20000;
         },
         "ERROR: Failed to read file", EFI_LOAD_ERROR},
    };
    // A good file comes first, so each failure happens with another file already gathered that has
    // to be closed and freed.
    image_volume->add_file("\\first.img", pattern(7000, 2));
    fw.set_load_options(u"initrd=\\first.img initrd=\\missing.img");
    for (auto &c : cases) {
        fw.con_out.clear_capture();
        // Drops the file left by the previous case along with its faults.
        image_volume->remove("\\missing.img");
        c.set_up(*image_volume);
        EXPECT_EQ(obtain(), c.status) << c.what;
        char status_text[40];
        snprintf(status_text, sizeof status_text, "0x%llx", (unsigned long long)c.status);
        EXPECT_EQ(console(), std::string("EFI stub: ") + c.message +
                                 "\r\nEFI stub: ERROR: Failed to load initrd: " + status_text + "\r\n")
            << c.what;
        expect_nothing_left();
    }
}

// File hooks: a Read that claims more than it was asked for, and a FileSize
// of the test's choosing, for one file name (as the stub opens it: without
// the leading separators).
struct FileHooks {
    // Everything is static because the firmware calls plain function pointers, which have no room
    // for a context.
    static inline std::u16string target;
    static inline UINT64 file_size = 0;  // 0: leave GetInfo alone
    static inline bool overlong_read = false;
    // The original functions, saved as each hook goes in. Opening the volume hooks the root's
    // Open, and opening the target hooks that file's Read and GetInfo.
    static inline decltype(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL::OpenVolume) open_volume;
    static inline decltype(EFI_FILE_PROTOCOL::Open) open;
    static inline decltype(EFI_FILE_PROTOCOL::Read) read;
    static inline decltype(EFI_FILE_PROTOCOL::GetInfo) get_info;

    static EFI_STATUS EFIAPI hooked_read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
        EFI_STATUS status = read(self, size, buffer);
        // The data is read correctly and just the count is raised by one: 4000 bytes asked for
        // come back as 4001.
        if (status == EFI_SUCCESS && overlong_read) *size += 1;
        return status;
    }
    static EFI_STATUS EFIAPI hooked_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer) {
        EFI_STATUS status = get_info(self, type, size, buffer);
        // The buffer holds a file info only after success; a call made to learn the size must not
        // be touched.
        if (status == EFI_SUCCESS && file_size) static_cast<EFI_FILE_INFO *>(buffer)->FileSize = file_size;
        return status;
    }
    static EFI_STATUS EFIAPI hooked_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **file, const CHAR16 *name,
                                         UINT64 mode, UINT64 attributes) {
        EFI_STATUS status = open(self, file, name, mode, attributes);
        if (status == EFI_SUCCESS && name == target) {
            // Saved before the replacement below; the other way round the hooks would call
            // themselves without end.
            read = (*file)->Read;
            get_info = (*file)->GetInfo;
            (*file)->Read = hooked_read;
            (*file)->GetInfo = hooked_get_info;
        }
        return status;
    }
    static EFI_STATUS EFIAPI hooked_open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
        EFI_STATUS status = open_volume(self, root);
        if (status == EFI_SUCCESS) {
            open = (*root)->Open;
            (*root)->Open = hooked_open;
        }
        return status;
    }
    // Resets both settings, so they must be set after this call. OpenVolume must be the original
    // here: installing twice without restoring it would save the hook as the original and recurse.
    static void install(fakefw::FakeVolume &volume, std::u16string name) {
        target = std::move(name);
        file_size = 0;
        overlong_read = false;
        open_volume = volume.protocol.OpenVolume;
        volume.protocol.OpenVolume = hooked_open_volume;
    }
};

TEST_F(InitrdTest, AReadThatClaimsMoreThanAskedFails) {
    image_volume->add_file("\\a.img", pattern(4000, 1));
    FileHooks::install(*image_volume, u"a.img");
    FileHooks::overlong_read = true;
    fw.set_load_options(u"initrd=\\a.img");
    EXPECT_EQ(obtain(), EFI_LOAD_ERROR);
    // The claim is refused after the first read and not tried again.
    EXPECT_EQ(image_volume->stats("\\a.img").reads, 1u);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to read file\r\n"
                         "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n");
    expect_nothing_left();
}

// With 5000 bytes in the first file, the first case sums to 2^64 + 4899, which wraps to a
// plausible 4899. The second gives 2^64 - 4001, which fits but has no page boundary above it
// within 64 bits. Neither may lead to a small buffer that is then overfilled.
TEST_F(InitrdTest, ATotalThatWrapsIsAnAllocationFailure) {
    struct Case {
        const char *what;
        UINT64 second_size;
    } cases[] = {
        {"wraps past 2^64", ~0ull - 100},
        {"cannot be rounded up to pages", ~0ull - 9000},
    };
    for (auto &c : cases) {
        fw.con_out.clear_capture();
        image_volume->remove("\\a.img");
        image_volume->remove("\\b.img");
        image_volume->add_file("\\a.img", pattern(5000, 1));
        image_volume->add_file("\\b.img", pattern(100, 2));
        FileHooks::install(*image_volume, u"b.img");
        FileHooks::file_size = c.second_size;
        fw.set_load_options(u"initrd=\\a.img initrd=\\b.img");
        EXPECT_EQ(obtain(), EFI_OUT_OF_RESOURCES) << c.what;
        // The sizes are rejected before any of this file is read.
        EXPECT_EQ(image_volume->stats("\\b.img").reads, 0u) << c.what;
        EXPECT_EQ(console(), "EFI stub: ERROR: Failed to allocate memory for files\r\n"
                             "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\r\n")
            << c.what;
        expect_nothing_left();
        // Takes the hook out, so that the next round's install saves the real function.
        image_volume->protocol.OpenVolume = FileHooks::open_volume;
    }
}

// ---- the table

TEST_F(InitrdTest, TableFailuresFreeTheInitrd) {
    fw.install_initrd_load_file2(pattern(5000, 11));
    // Fails the 16-byte table alone and lets the initrd's pages through, so there is something to
    // free.
    fw.memory.fault = [](const fakefw::AllocationRequest &r) {
        return r.pool && r.size == 16 ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    };
    EXPECT_EQ(obtain(), EFI_OUT_OF_RESOURCES);
    expect_nothing_left();

    fw.memory.fault = nullptr;
    // Now the table is allocated but cannot be published, so both it and the initrd have to go
    // back.
    fw.bs->InstallConfigurationTable = [](const EFI_GUID *, void *)
                                           EFIAPI -> EFI_STATUS { return EFI_OUT_OF_RESOURCES; };
    fw.con_out.clear_capture();
    EXPECT_EQ(obtain(), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000009\r\n");
    EXPECT_EQ(fw.memory.leak_report(), "");
}

// ---- measurement

TEST_F(InitrdTest, MeasuredThroughTheCcProtocolWhenThereIsNoTcg2) {
    log_threshold = LOG_THRESHOLD_DEBUG;
    auto &cc = fw.install_cc();
    Bytes data = pattern(7777, 12);
    fw.install_initrd_load_file2(data);
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(cc.map_calls, (std::vector<UINT32>{9}));
    ASSERT_EQ(cc.events.size(), 1u);
    EXPECT_EQ(cc.events[0].index, 3u);  // the register PCR 9 maps to
    EXPECT_EQ(cc.events[0].type, EV_EVENT_TAG);
    EXPECT_EQ(cc.events[0].data, data);
    // The same 8 bytes of tag and length, then 13 of description, as through TCG2.
    EXPECT_EQ(cc.events[0].event.size(), 8u + 13u);
    EXPECT_NE(console().find("Measured initrd data into PCR 9"), std::string::npos);
    EXPECT_EQ(initrd(), data);
}

TEST_F(InitrdTest, MeasurementFailuresWarnAndTheInitrdStillLoads) {
    fw.install_initrd_load_file2(pattern(100, 13));
    auto &tcg2 = fw.install_tcg2();
    // The provider itself works; just the measuring fails, which must not change the result. At
    // the default threshold the warning is the whole output.
    tcg2.hash_log_extend_status = EFI_DEVICE_ERROR;
    ASSERT_EQ(obtain(), EFI_SUCCESS);
    EXPECT_EQ(console(), "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000007\r\n");
    EXPECT_EQ(initrd(), pattern(100, 13));
}

TEST_F(InitrdTest, TaggedMeasurementPaths) {
    // Neither protocol: EFI_UNSUPPORTED without a word.
    UINT8 data[4] = {1, 2, 3, 4};
    // The data is passed as a 64-bit address, so a stack buffer will do.
    EXPECT_EQ(record_tagged_measurement((UINT64)(uintptr_t)data, 4, TAGGED_EVENT_LOAD_OPTIONS), EFI_UNSUPPORTED);
    EXPECT_EQ(console(), "");

    // A PCR the CC protocol cannot map.
    auto &cc = fw.install_cc();
    cc.map_status = EFI_INVALID_PARAMETER;
    // The mapping's own status is returned, and the warning carries the event's number: 1 for the
    // load options, 0 for the initrd.
    EXPECT_EQ(record_tagged_measurement((UINT64)(uintptr_t)data, 4, TAGGED_EVENT_LOAD_OPTIONS), EFI_INVALID_PARAMETER);
    EXPECT_EQ(console(), "EFI stub: WARNING: Failed to measure data for event 1: 0x8000000000000002\r\n");
    EXPECT_TRUE(cc.events.empty());

    // No pool for the record.
    cc.map_status = EFI_SUCCESS;
    fw.con_out.clear_capture();
    // The very next allocation fails.
    fw.memory.fail_nth_allocation = 1;
    EXPECT_EQ(record_tagged_measurement((UINT64)(uintptr_t)data, 4, TAGGED_EVENT_INITRD), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console(), "EFI stub: WARNING: Failed to measure data for event 0: 0x8000000000000009\r\n");

    // TCG2 is preferred when both exist.
    auto &tcg2 = fw.install_tcg2();
    // The CC protocol could map the PCR again by now, so its empty event list shows the preference
    // and not a failure.
    EXPECT_EQ(record_tagged_measurement((UINT64)(uintptr_t)data, 4, TAGGED_EVENT_INITRD), EFI_SUCCESS);
    EXPECT_EQ(tcg2.events.size(), 1u);
    EXPECT_TRUE(cc.events.empty());
    // Covers all the paths above: the event record is freed after use and nothing remains from the
    // failed attempts.
    EXPECT_EQ(fw.memory.leak_report(), "");
}

}  // namespace

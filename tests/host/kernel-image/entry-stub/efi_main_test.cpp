// The main flow of the entry stub: the order of its steps, what it writes into
// boot_params, and each failure's messages and exit status.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "efi/protocol/dxe-services.h"
#include "efi/protocol/memory-acceptance.h"
#include "efi/protocol/memory-attribute.h"
#include "entry-stub-test.h"
#include "fake-kernel-image.h"
#include "kernel-image/core/unpack.h"
#include "kernel-image/entry-stub/efi-globals.h"
#include "kernel-image/entry-stub/efi-log.h"
#include "kernel-image/entry-stub/efi-main.h"
#include "kernel-image/entry-stub/firmware-call.h"
#include "kernel-image/entry-stub/kernel-jump.h"
#include "kernel-image/entry-stub/memory-map.h"
#include "pinned-entropy.h"

namespace {

// Interposes on the boot services the flow uses: logs each call as one line
// ("AllocatePages Address LoaderCode 17408") and lets a test fail a call by
// returning a status for its line.
struct ServiceTap {
    std::vector<std::string> log;
    std::function<EFI_STATUS(const std::string &)> fail;
    EFI_BOOT_SERVICES original;
};
ServiceTap *tap;

const char *memory_type_name(UINT32 type) {
    static const char *names[] = {"Reserved", "LoaderCode",   "LoaderData", "BootCode",    "BootData", "RtCode",
                                  "RtData",   "Conventional", "Unusable",   "AcpiReclaim", "AcpiNvs"};
    return type < 11 ? names[type] : "other";
}

std::string protocol_name(const EFI_GUID *guid) {
    if (efi_guid_equal(*guid, EFI_LOADED_IMAGE_PROTOCOL_GUID)) return "loaded-image";
    if (efi_guid_equal(*guid, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID)) return "memory-attribute";
    if (efi_guid_equal(*guid, EFI_RNG_PROTOCOL_GUID)) return "rng";
    if (efi_guid_equal(*guid, EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID)) return "memory-acceptance";
    if (efi_guid_equal(*guid, BOOT_MEMMAP_TABLE_GUID)) return "boot-memmap";
    return "other";
}

EFI_STATUS logged(const std::string &line) {
    tap->log.push_back(line);
    return tap->fail ? tap->fail(line) : EFI_SUCCESS;
}

EFI_STATUS EFIAPI tap_handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
    if (EFI_STATUS s = logged("HandleProtocol " + protocol_name(guid))) return s;
    return tap->original.HandleProtocol(handle, guid, interface);
}
EFI_STATUS EFIAPI tap_locate_protocol(const EFI_GUID *guid, void *registration, void **interface) {
    if (EFI_STATUS s = logged("LocateProtocol " + protocol_name(guid))) return s;
    return tap->original.LocateProtocol(guid, registration, interface);
}
EFI_STATUS EFIAPI tap_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                     EFI_PHYSICAL_ADDRESS *memory) {
    static const char *types[] = {"Any", "MaxAddress", "Address"};
    if (EFI_STATUS s = logged(std::string("AllocatePages ") + types[type] + " " + memory_type_name(memory_type) + " " +
                              std::to_string(pages)))
        return s;
    return tap->original.AllocatePages(type, memory_type, pages, memory);
}
EFI_STATUS EFIAPI tap_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
    if (EFI_STATUS s = logged(std::string("AllocatePool ") + memory_type_name(type) + " " + std::to_string(size)))
        return s;
    return tap->original.AllocatePool(type, size, buffer);
}
EFI_STATUS EFIAPI tap_install_table(const EFI_GUID *guid, void *table) {
    if (EFI_STATUS s = logged("InstallConfigurationTable " + protocol_name(guid))) return s;
    return tap->original.InstallConfigurationTable(guid, table);
}
EFI_STATUS EFIAPI tap_exit_boot_services(EFI_HANDLE image, UINTN key) {
    if (EFI_STATUS s = logged("ExitBootServices")) return s;
    return tap->original.ExitBootServices(image, key);
}

struct FlowResult {
    bool exited = false;  // left through Exit
    EFI_STATUS status = 0;
    bool jumped = false;  // reached the kernel
    std::string halt;
};

struct EfiMainTest : EntryStubTest {
    ServiceTap services;
    EfiMainTest() {
        reset_fake_unpack();
        pinned_random_value = 0;
        tap = &services;
        services.original = *fw.bs;
        fw.bs->HandleProtocol = tap_handle_protocol;
        fw.bs->LocateProtocol = tap_locate_protocol;
        fw.bs->AllocatePages = tap_allocate_pages;
        fw.bs->AllocatePool = tap_allocate_pool;
        fw.bs->InstallConfigurationTable = tap_install_table;
        fw.bs->ExitBootServices = tap_exit_boot_services;
        fw.st->Hdr.Revision = 0x20046;
    }

    FlowResult run(boot_params *given = nullptr) {
        FlowResult r;
        fakefw::HaltResult halt = fakefw::catch_halt([&] {
            r.status = fw.run_image([&]() -> EFI_STATUS { efi_stub_entry(fw.image_handle, fw.st, given); });
            r.exited = true;
        });
        r.halt = halt.why;
        r.jumped = halt.halted && halt.why == "enter kernel";
        return r;
    }

    // The first index of a log line starting with `prefix` at or after `from`; -1 when none.
    int find(const std::string &prefix, int from = 0) const {
        for (size_t i = from; i < services.log.size(); i++)
            if (services.log[i].rfind(prefix, 0) == 0) return (int)i;
        return -1;
    }
    // Fail the calls whose log line starts with `prefix` with `status`: every
    // one, or only the nth (from 1).
    void fail_calls(const std::string &prefix, EFI_STATUS status, int nth = 0) {
        auto seen = std::make_shared<int>(0);
        services.fail = [prefix, status, nth, seen](const std::string &line) {
            if (line.rfind(prefix, 0) != 0) return EFI_SUCCESS;
            return nth == 0 || ++*seen == nth ? status : EFI_SUCCESS;
        };
    }
    boot_params *params() const { return last_kernel_jump.params; }
};

// 0x4400000 bytes: max(unpacked length, in-memory span) rounded up to 2 MiB.
constexpr UINT64 kKernelPages = 0x4400000 / 0x1000;

TEST_F(EfiMainTest, StepsRunInOrderAndTheKernelGetsItsBootParams) {
    FlowResult r = run();
    ASSERT_TRUE(r.jumped) << r.halt << "\n" << console();

    std::vector<std::string> order = {
        "HandleProtocol loaded-image",                                       // 2.1
        "AllocatePages MaxAddress LoaderData 1",                             // 2.2 boot_params
        "AllocatePool LoaderData",                                           // 2.4 the command line
        "LocateProtocol memory-attribute",                                   // 5
        "LocateProtocol rng",                                                // 11.1
        "AllocatePages Address LoaderCode " + std::to_string(kKernelPages),  // 12
        "LocateProtocol memory-acceptance",                                  // 21
        "InstallConfigurationTable boot-memmap",                             // 22.5
        "ExitBootServices",
    };
    int at = 0;
    for (const std::string &step : order) {
        int found = find(step, at);
        ASSERT_GE(found, 0) << "missing or out of order: " << step;
        at = found + 1;
    }
    EXPECT_EQ(console(), "");

    boot_params *bp = params();
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(boot_params_ptr, bp);
    EXPECT_EQ(bp->hdr.type_of_loader, 0x21);
    EXPECT_EQ(bp->hdr.root_flags, 1);
    EXPECT_EQ(bp->hdr.vid_mode, 0xffff);
    EXPECT_EQ(bp->hdr.initrd_addr_max, 0x7fffffffu);
    EXPECT_EQ(bp->hdr.loadflags & 0x02, 0x02);
    EXPECT_EQ(bp->alt_mem_k, 0x8000u);
    EXPECT_EQ(memcmp(&bp->efi_info.efi_loader_signature, "EL64", 4), 0);
    EXPECT_GT(bp->e820_entries, 0);
    const char *line = reinterpret_cast<const char *>(bp->hdr.cmd_line_ptr | (UINT64)bp->ext_cmd_line_ptr << 32);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "");

    // The kernel lies where the entry jumps: a 2 MiB-aligned loader-code
    // allocation at or above 16 MiB, decoded in place.
    EXPECT_EQ(fake_unpack.calls, 1u);
    UINT64 physical = fake_unpack.output;
    EXPECT_EQ(last_kernel_jump.entry, physical + 0x1234);
    EXPECT_EQ(physical % 0x200000, 0u);
    EXPECT_GE(physical, 0x1000000u);
    bool placed = false;
    for (const auto &p : fw.memory.live_pages())
        placed |= p.address == physical && p.pages == kKernelPages && p.type == EfiLoaderCode;
    EXPECT_TRUE(placed);
    EXPECT_EQ(fake_unpack.virt % 0x200000, 0u);
    EXPECT_GE(fake_unpack.virt, 0x1000000u);
    EXPECT_LE(fake_unpack.virt + kernel_image_span, 0x40000000u);
}

TEST_F(EfiMainTest, PlacementFollowsTheFirmwareRandomBytes) {
    fakefw::FakeRng &rng = fw.install_rng();
    const UINT64 seed = 0x80000000ffffffffull;  // virtual offset halfway, last physical slot
    for (int i = 0; i < 8; i++) rng.queue.push_back((UINT8)(seed >> (8 * i)));
    ASSERT_TRUE(run().jumped) << console();
    EXPECT_EQ(rng.requests, (std::vector<UINTN>{8, 32}));  // the placement's seed, then the random-seed table
    UINT64 expected_virt = (0x1000000 + (((0x3f000000ull - kernel_image_span) * (seed >> 32)) >> 32)) & ~0x1fffffull;
    EXPECT_EQ(fake_unpack.virt, expected_virt);
    // The last slot: the highest that fits below the boot_params page, which
    // took the top of the fake's memory.
    EXPECT_EQ(fake_unpack.output, ((UINT64)(uintptr_t)params() - 0x4400000) & ~0x1fffffull);
}

TEST_F(EfiMainTest, OwnEntropyIsMixedIntoTheFirmwareRandomBytes) {
    fakefw::FakeRng &rng = fw.install_rng();
    const UINT64 seed = 0x80000000ffffffffull, own = 0x5a5a5a5a00ff00ffull;
    pinned_random_value = own;
    for (int i = 0; i < 8; i++) rng.queue.push_back((UINT8)((seed ^ own) >> (8 * i)));
    ASSERT_TRUE(run().jumped) << console();
    UINT64 expected_virt = (0x1000000 + (((0x3f000000ull - kernel_image_span) * (seed >> 32)) >> 32)) & ~0x1fffffull;
    EXPECT_EQ(fake_unpack.virt, expected_virt);
    EXPECT_EQ(fake_unpack.output, ((UINT64)(uintptr_t)params() - 0x4400000) & ~0x1fffffull);
}

TEST_F(EfiMainTest, HighestVirtualOffsetKeepsTheKernelBelowOneGiB) {
    fakefw::FakeRng &rng = fw.install_rng();
    for (int i = 0; i < 8; i++) rng.queue.push_back(0xff);
    ASSERT_TRUE(run().jumped) << console();
    EXPECT_EQ(fake_unpack.virt, 0x3c400000u);
    EXPECT_EQ(fake_unpack.virt + kernel_image_span, 0x3fe30000u);
}

TEST_F(EfiMainTest, NokaslrTakesTheFirstSlotAndTheLinkAddress) {
    fw.set_load_options(u"nokaslr");
    fakefw::FakeRng &rng = fw.install_rng();
    ASSERT_TRUE(run().jumped) << console();
    EXPECT_EQ(rng.requests, (std::vector<UINTN>{32}));  // the random-seed table's alone
    EXPECT_EQ(fake_unpack.virt, 0x1000000u);
    EXPECT_EQ(params()->hdr.loadflags & 0x02, 0);
    // Slot 0: the lowest fitting address of the first region with a slot.
    EXPECT_EQ(fake_unpack.output, 0x40000000u);
}

TEST_F(EfiMainTest, MemWordDisablesOnlyPhysicalRandomisation) {
    fw.set_load_options(u"console=ttyS0 mem=2G");
    fakefw::FakeRng &rng = fw.install_rng();
    for (int i = 0; i < 8; i++) rng.queue.push_back(0xff);
    ASSERT_TRUE(run().jumped) << console();
    EXPECT_EQ(console(), "");  // an info line: below the default threshold
    EXPECT_EQ(fake_unpack.output, 0x40000000u);
    EXPECT_GT(fake_unpack.virt, 0x1000000u);
    EXPECT_EQ(params()->hdr.loadflags & 0x02, 0x02);
    EXPECT_STREQ(kaslr_off_word, "mem=");
}

TEST_F(EfiMainTest, KaslrWordMessageShowsWithEfiDebug) {
    fw.set_load_options(u"efi=debug memmap=1G");
    ASSERT_TRUE(run().jumped);
    EXPECT_NE(console().find("EFI stub: memmap= detected on the kernel command line - disabling physical KASLR\r\n"),
              std::string::npos)
        << console();
}

TEST_F(EfiMainTest, OldAmiFirmwareWinsOverTheWordAndLogsAtDebugLevel) {
    static char16_t ami[] = u"American Megatrends";
    fw.st->FirmwareVendor = ami;
    fw.st->Hdr.Revision = 0x20000;
    fw.set_load_options(u"efi=debug memmap=1G");
    fakefw::FakeRng &rng = fw.install_rng();
    for (int i = 0; i < 8; i++) rng.queue.push_back(0xff);
    ASSERT_TRUE(run().jumped);
    EXPECT_NE(console().find("EFI stub: DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\r\n"),
              std::string::npos)
        << console();
    EXPECT_EQ(console().find("memmap= detected"), std::string::npos);
    EXPECT_EQ(fake_unpack.output, 0x40000000u);
}

TEST_F(EfiMainTest, MemEncryptOnSetsXloadflagsBit7) {
    fw.set_load_options(u"mem_encrypt=on");
    ASSERT_TRUE(run().jumped);
    EXPECT_EQ(params()->hdr.xloadflags & 0x80, 0x80);
}

TEST_F(EfiMainTest, HandoverPageIsUsedAsTheLoaderFilledIt) {
    auto given = std::make_unique<boot_params>();
    memset(given.get(), 0, sizeof(boot_params));
    static char line[] = "hugepages=2 quiet";
    given->hdr.cmd_line_ptr = (UINT32)(uintptr_t)line;
    given->ext_cmd_line_ptr = (UINT32)((uintptr_t)line >> 32);
    given->hdr.type_of_loader = 0xff;
    given->hdr.initrd_addr_max = 0x37ffffff;
    given->secure_boot = 3;
    ASSERT_TRUE(run(given.get()).jumped) << console();
    EXPECT_EQ(params(), given.get());
    EXPECT_EQ(loaded_image, nullptr);
    EXPECT_EQ(find("HandleProtocol loaded-image"), -1);
    EXPECT_EQ(find("AllocatePages MaxAddress"), -1);
    EXPECT_EQ(given->hdr.type_of_loader, 0xff);
    EXPECT_EQ(given->hdr.initrd_addr_max, 0x37ffffffu);
    EXPECT_EQ(given->secure_boot, 3);
    EXPECT_STREQ(kaslr_off_word, "hugepages=");
}

// A handover loader that filled the page from the image's first sector: the
// image's 0xff on the sentinel, PE header bytes in the ext_* halves (6, the
// PE header's NumberOfRvaAndSizes, as ext_ramdisk_size), and its own values
// in the low halves only.
TEST_F(EfiMainTest, AHandoverPageWithTheSentinelSetIsSanitisedFirst) {
    auto given = std::make_unique<boot_params>();
    memset(given.get(), 0, sizeof(boot_params));
    EFI_PHYSICAL_ADDRESS initrd = 0xffffffff;
    ASSERT_EQ(fw.bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &initrd), EFI_SUCCESS);
    memset(reinterpret_cast<void *>(initrd), 0x5a, 5000);
    static char line[] = "quiet";
    EFI_PHYSICAL_ADDRESS line_page = 0xffffffff;
    ASSERT_EQ(fw.bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &line_page), EFI_SUCCESS);
    memcpy(reinterpret_cast<void *>(line_page), line, sizeof line);
    auto *page = reinterpret_cast<UINT8 *>(given.get());
    page[0x1ef] = 0xff;
    page[0xc4] = 6;     // ext_ramdisk_size
    page[0xc8] = 0x40;  // ext_cmd_line_ptr
    page[0x70] = 0x12;  // acpi_rsdp_addr
    given->hdr.header = 0x53726448;
    given->hdr.ramdisk_image = (UINT32)initrd;
    given->hdr.ramdisk_size = 5000;
    given->hdr.cmd_line_ptr = (UINT32)line_page;
    ASSERT_TRUE(run(given.get()).jumped) << console();
    boot_params *bp = params();
    EXPECT_EQ(bp->sentinel, 0);
    EXPECT_EQ(bp->ext_ramdisk_size, 0u);
    EXPECT_EQ(bp->ext_cmd_line_ptr, 0u);
    // Values, not references: the setup header's fields are packed.
    EXPECT_EQ(UINT32{bp->hdr.header}, 0x53726448u);
    EXPECT_EQ(UINT32{bp->hdr.cmd_line_ptr}, (UINT32)line_page);
    EXPECT_EQ(log_threshold, LOG_THRESHOLD_QUIET) << "the command line was read through the sanitised page";
    EXPECT_EQ(UINT32{bp->hdr.ramdisk_image}, (UINT32)initrd);
    EXPECT_EQ(UINT32{bp->hdr.ramdisk_size}, 5000u);
    EXPECT_EQ(UINT64{bp->acpi_rsdp_addr}, 0u);
    EXPECT_EQ(console().find("initrd"), std::string::npos) << console();
}

struct LoaderInitrdCase {
    const char *what;
    bool in_pages;  // base: the start of two loader-data pages, else 0
    UINT64 size;
    bool kept;
};

struct LoaderInitrdTest : EfiMainTest, ::testing::WithParamInterface<LoaderInitrdCase> {};

// An initrd that a handover loader put in the page, and the stub loaded none.
TEST_P(LoaderInitrdTest, OneOutsideTheMemoryMapIsNotPassedOn) {
    const LoaderInitrdCase &c = GetParam();
    UINT64 base = 0;
    if (c.in_pages) ASSERT_EQ(fw.bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &base), EFI_SUCCESS);
    auto given = std::make_unique<boot_params>();
    memset(given.get(), 0, sizeof(boot_params));
    given->hdr.ramdisk_image = (UINT32)base;
    given->ext_ramdisk_image = (UINT32)(base >> 32);
    given->hdr.ramdisk_size = (UINT32)c.size;
    given->ext_ramdisk_size = (UINT32)(c.size >> 32);
    ASSERT_TRUE(run(given.get()).jumped) << console();
    boot_params *bp = params();
    UINT64 base_out = bp->hdr.ramdisk_image | (UINT64)bp->ext_ramdisk_image << 32;
    UINT64 size_out = bp->hdr.ramdisk_size | (UINT64)bp->ext_ramdisk_size << 32;
    if (c.kept) {
        EXPECT_EQ(base_out, base);
        EXPECT_EQ(size_out, c.size);
        EXPECT_EQ(console().find("initrd"), std::string::npos) << console();
        return;
    }
    EXPECT_EQ(base_out, 0u);
    EXPECT_EQ(size_out, 0u);
    char expected[160];
    snprintf(expected, sizeof expected,
             "EFI stub: WARNING: Ignoring the initrd at 0x%llx of 0x%llx bytes: it lies outside the memory map\r\n",
             (unsigned long long)base, (unsigned long long)c.size);
    EXPECT_NE(console().find(expected), std::string::npos) << console();
}

INSTANTIATE_TEST_SUITE_P(Ranges, LoaderInitrdTest,
                         ::testing::Values(LoaderInitrdCase{"InsideLoaderDataPages", true, 0x2000, true},
                                           LoaderInitrdCase{"TwentyFourGiBFromZero", false, 6ull << 32, false},
                                           LoaderInitrdCase{"PastTheEndOfMemory", true, 1ull << 50, false},
                                           LoaderInitrdCase{"WrappingPast2To64", true, ~0ull, false}),
                         [](const ::testing::TestParamInfo<LoaderInitrdCase> &info) { return info.param.what; });

TEST_F(EfiMainTest, BadSystemTableSignatureExitsAtOnceAndSilently) {
    fw.st->Hdr.Signature ^= 1;
    FlowResult r = run();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, EFI_INVALID_PARAMETER);
    EXPECT_TRUE(services.log.empty());
    EXPECT_EQ(console(), "");
}

TEST_F(EfiMainTest, EarlyFailuresExitWithoutTheFailureLine) {
    struct Case {
        const char *fail_prefix;
        EFI_STATUS injected;
        EFI_STATUS exit_status;
        const char *message;
    } cases[] = {
        {"HandleProtocol loaded-image", EFI_UNSUPPORTED, EFI_UNSUPPORTED,
         "EFI stub: ERROR: Failed to get handle for LOADED_IMAGE_PROTOCOL\r\n"},
        {"AllocatePages MaxAddress LoaderData 1", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, ""},
        {"AllocatePool LoaderData 1", EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, ""},
    };
    for (const Case &c : cases) {
        fw.con_out.clear_capture();
        services.log.clear();
        fail_calls(c.fail_prefix, c.injected);
        FlowResult r = run();
        EXPECT_TRUE(r.exited) << c.fail_prefix;
        EXPECT_EQ(r.status, c.exit_status) << c.fail_prefix;
        EXPECT_EQ(console(), c.message) << c.fail_prefix;
        EXPECT_EQ(fw.memory.live_page_count(), 0u) << c.fail_prefix << ": boot_params page kept";
    }
}

TEST_F(EfiMainTest, OptionsWithoutMemoryForTheirCopy) {
    // The command line and the options' working copy are both 6 bytes.
    fw.set_load_options(u"quiet");
    fail_calls("AllocatePool LoaderData 6", EFI_OUT_OF_RESOURCES, 2);
    FlowResult r = run();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to parse options\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n");
    EXPECT_EQ(fake_unpack.calls, 0u);
}

TEST_F(EfiMainTest, InitrdFailureEndsTheBootAfterItsOwnMessage) {
    fakefw::FakeInitrdLoadFile2 &initrd = fw.install_initrd_load_file2(fakefw::Bytes(100, 0x5a));
    initrd.size_query_status = EFI_SUCCESS;
    FlowResult r = run();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to load initrd: 0x8000000000000001\r\n"
                         "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
    EXPECT_EQ(fw.exit_boot_services_calls, 0u);
}

TEST_F(EfiMainTest, InitrdGoesIntoBootParamsInBothHalves) {
    fw.install_initrd_load_file2(fakefw::Bytes(0x12345, 0x5a));
    ASSERT_TRUE(run().jumped) << console();
    boot_params *bp = params();
    UINT64 base = bp->hdr.ramdisk_image | (UINT64)bp->ext_ramdisk_image << 32;
    UINT64 size = bp->hdr.ramdisk_size | (UINT64)bp->ext_ramdisk_size << 32;
    EXPECT_EQ(size, 0x12345u);
    EXPECT_GE(base, 0x100000000u);  // the fake hands out memory above 4 GiB first
    EXPECT_EQ(*reinterpret_cast<const UINT8 *>(base), 0x5a);
}

TEST_F(EfiMainTest, NoSlotForTheKernel) {
    fail_calls("AllocatePages Address LoaderCode", EFI_NOT_FOUND);
    FlowResult r = run();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, EFI_NOT_FOUND);
    EXPECT_EQ(console(),
              "EFI stub: ERROR: Failed to decompress kernel\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n");
    EXPECT_EQ(fake_unpack.calls, 0u);
}

TEST_F(EfiMainTest, DecompressionFailureReleasesTheKernelPages) {
    fake_unpack.failure = "ZSTD-compressed data is corrupt";
    FlowResult r = run();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, EFI_LOAD_ERROR);
    EXPECT_EQ(console(), "EFI stub: WARNING: Decompression failed: ZSTD-compressed data is corrupt\r\n"
                         "EFI stub: ERROR: Failed to decompress kernel\r\n"
                         "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
    for (const auto &p : fw.memory.live_pages()) EXPECT_NE(p.type, EfiLoaderCode);
}

struct FailingAttributes {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol;
    std::vector<std::pair<UINT64, UINT64>> ranges;
    int fail_call = 0;  // 1-based call of SetMemoryAttributes to fail; 0 none
};
FailingAttributes *attributes;
EFI_STATUS EFIAPI attributes_set(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64) {
    attributes->ranges.push_back({base, length});
    return (int)attributes->ranges.size() == attributes->fail_call ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}
EFI_STATUS EFIAPI attributes_clear(EFI_MEMORY_ATTRIBUTE_PROTOCOL *, EFI_PHYSICAL_ADDRESS, UINT64, UINT64) {
    return EFI_SUCCESS;
}

struct CodeRangeTest : EfiMainTest {
    FailingAttributes fake;
    CodeRangeTest() {
        attributes = &fake;
        fake.protocol.SetMemoryAttributes = attributes_set;
        fake.protocol.ClearMemoryAttributes = attributes_clear;
        fw.install_protocol(nullptr, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &fake.protocol);
    }
};

TEST_F(CodeRangeTest, BothCodeRangesOfThePlacedKernelAreUnprotected) {
    ASSERT_TRUE(run().jumped);
    UINT64 physical = fake_unpack.output;
    ASSERT_EQ(fake.ranges.size(), 2u);
    EXPECT_EQ(fake.ranges[0], std::make_pair(physical, (UINT64)primary_code_span));
    EXPECT_EQ(fake.ranges[1], std::make_pair(physical + secondary_code_offset, (UINT64)secondary_code_span));
}

TEST_F(CodeRangeTest, AFailureOfTheSecondRangeStopsTheBoot) {
    fake.fail_call = 2;
    FlowResult r = run();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, EFI_ACCESS_DENIED);
    EXPECT_EQ(console(), "EFI stub: WARNING: Failed to set EFI_MEMORY_RO attribute\r\n"
                         "EFI stub: ERROR: Failed to decompress kernel\r\n"
                         "EFI stub: ERROR: efi_stub_entry() failed!\r\n");
}

TEST_F(EfiMainTest, ExitBootServicesRefusedTwice) {
    fw.exit_boot_services_failures = 2;
    FlowResult r = run();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, EFI_INVALID_PARAMETER);
    EXPECT_EQ(console(), "EFI stub: ERROR: exit_boot() failed!\r\nEFI stub: ERROR: efi_stub_entry() failed!\r\n");
    // Once the exit was refused: the map read again, the exit tried again,
    // then only the messages and Exit.
    EXPECT_EQ(fw.calls_after_failed_exit,
              (std::vector<std::string>{"GetMemoryMap", "ExitBootServices", "ConOut.OutputString",
                                        "ConOut.OutputString", "ConOut.OutputString", "ConOut.OutputString", "Exit"}));
}

struct Acceptance {
    EFI_MEMORY_ACCEPTANCE_PROTOCOL protocol;
    int calls = 0;
    void *self = nullptr;
};
Acceptance *acceptance;
EFI_STATUS EFIAPI refuse_acceptance(EFI_MEMORY_ACCEPTANCE_PROTOCOL *self) {
    acceptance->calls++;
    acceptance->self = self;
    return EFI_DEVICE_ERROR;
}

TEST_F(EfiMainTest, MemoryAcceptanceFailureIsLoggedAndTheBootGoesOn) {
    Acceptance fake;
    acceptance = &fake;
    fake.protocol.AllowUnacceptedMemory = refuse_acceptance;
    fw.install_protocol(nullptr, EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID, &fake.protocol);
    ASSERT_TRUE(run().jumped);
    EXPECT_EQ(fake.calls, 1);
    EXPECT_EQ(fake.self, &fake.protocol);
    EXPECT_EQ(console(), "EFI stub: ERROR: Memory acceptance protocol failed\r\n");
}

TEST_F(EfiMainTest, DxeServicesTableWithoutItsSignatureIsIgnored) {
    static EFI_DXE_SERVICES table{};
    table.Hdr.Signature = 0x1234;
    ASSERT_EQ(services.original.InstallConfigurationTable(&EFI_DXE_SERVICES_TABLE_GUID, &table), EFI_SUCCESS);
    ASSERT_TRUE(run().jumped);
    EXPECT_EQ(dxe_services, nullptr);
    EXPECT_EQ(console(), "EFI stub: WARNING: Ignoring DXE services table: invalid signature\r\n");
}

}  // namespace

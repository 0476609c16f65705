// The boot-protocol handover path: setup-header checks, placement below
// 4 GiB, the boot parameter page and the entry address.
#include <cstring>

#include "boot/kernel-start-handover.h"
#include "fake-cpu.h"
#include "stub-test.h"
#include "utf16-text.h"

namespace {

using fakefw::Bytes;

constexpr uint64_t FOUR_GIB = 0x100000000ull;

// What the jump would have handed the kernel, copied at the moment of the call.
struct Jump {
    int calls = 0;
    uintptr_t entry = 0;
    EFI_HANDLE parent = nullptr;
    EFI_SYSTEM_TABLE *st = nullptr;
    uint64_t params_address = 0;
    Bytes params;
    std::string cmdline;
    uint64_t cmdline_address = 0;
    std::vector<fakefw::PageBlock> live_pages;
    // The kernel as placed, from code32_start back over the setup sectors.
    size_t kernel_snapshot_size = 0;
    Bytes kernel;
    static Jump *active;
};
Jump *Jump::active = nullptr;

void record_jump(uintptr_t entry, EFI_HANDLE parent, EFI_SYSTEM_TABLE *st, boot_params *params) {
    Jump *j = Jump::active;
    j->calls++;
    j->entry = entry;
    j->parent = parent;
    j->st = st;
    j->params_address = (uint64_t)(uintptr_t)params;
    j->params.assign((uint8_t *)params, (uint8_t *)params + sizeof(*params));
    j->cmdline_address = (uint64_t)params->hdr.cmd_line_ptr | ((uint64_t)params->ext_cmd_line_ptr << 32);
    if (j->cmdline_address) j->cmdline = (const char *)(uintptr_t)j->cmdline_address;
    j->live_pages = fakefw::current()->memory.live_pages();
    if (j->kernel_snapshot_size) {
        const uint8_t *k = (const uint8_t *)(uintptr_t)(params->hdr.code32_start - (params->hdr.setup_sects + 1) * 512);
        j->kernel.assign(k, k + j->kernel_snapshot_size);
    }
}

struct SetupHeaderSpec {
    uint8_t setup_sects = 27;
    uint16_t boot_flag = 0xAA55;
    uint8_t jump_length = 0x6A;  // header through kernel_info_offset
    uint32_t magic = 0x53726448;
    uint16_t version = 0x020F;
    uint8_t relocatable = 1;
    uint16_t xloadflags = 0x0B;  // 64-bit kernel, above 4 GiB, 64-bit handover
    uint32_t cmdline_size = 2047;
    uint32_t handover_offset = 0x190;
};

void write_setup_header(uint8_t *k, const SetupHeaderSpec &s) {
    memset(k + 0x1F1, 0, 0x26C - 0x1F1);
    k[0x1F1] = s.setup_sects;
    memcpy(k + 0x1FE, &s.boot_flag, 2);
    k[0x200] = 0xEB;
    k[0x201] = s.jump_length;
    memcpy(k + 0x202, &s.magic, 4);
    memcpy(k + 0x206, &s.version, 2);
    k[0x234] = s.relocatable;
    memcpy(k + 0x236, &s.xloadflags, 2);
    memcpy(k + 0x238, &s.cmdline_size, 4);
    memcpy(k + 0x264, &s.handover_offset, 4);
    // Fields beyond the declared header that must not reach the page.
    k[0x26C] = 0x5A;
    k[0x270] = 0x5A;
}

class HandoverTest : public StubTest {
  protected:
    void SetUp() override {
        StubTest::SetUp();
        Jump::active = &jump;
        handover_call = record_jump;
    }
    void TearDown() override {
        handover_call = saved;
        for (auto &p : owned) BS->FreePages(p.first, p.second);
        StubTest::TearDown();
    }

    // A kernel buffer in fake pages: below 4 GiB by default.
    uint8_t *kernel_at(EFI_ALLOCATE_TYPE type, EFI_PHYSICAL_ADDRESS addr, size_t size) {
        UINTN pages = EFI_SIZE_TO_PAGES(size);
        EXPECT_EQ(BS->AllocatePages(type, EfiLoaderData, pages, &addr), EFI_SUCCESS);
        owned.push_back({addr, pages});
        memset((void *)(uintptr_t)addr, 0x90, pages * 4096);
        return (uint8_t *)(uintptr_t)addr;
    }
    // Well below 4 GiB: a buffer that ends at 4 GiB exactly is copied.
    uint8_t *kernel_below_4g(size_t size = 16384) { return kernel_at(AllocateMaxAddress, 0x7FFFFFFF, size); }

    EFI_STATUS handover(uint8_t *k, size_t len, const CHAR16 *cmdline = NULL, iovec initrd = {},
                        size_t size_of_image = 0) {
        iovec kernel = {k, len};
        return orvix_exec_efi_handover(fw.image_handle, cmdline, &kernel, &initrd, size_of_image ? size_of_image : len);
    }

    const setup_header *page_header() const { return (const setup_header *)(jump.params.data() + 0x1F1); }
    uint32_t page_u32(size_t at) const {
        uint32_t v;
        memcpy(&v, jump.params.data() + at, 4);
        return v;
    }

    Jump jump;
    handover_call_t saved = handover_call;
    std::vector<std::pair<EFI_PHYSICAL_ADDRESS, UINTN>> owned;
    FakeCpu fake_cpu;
};

TEST_F(HandoverTest, RefusedHeaders) {
    struct Case {
        const char *name;
        SetupHeaderSpec spec;
        const char *message;
    } cases[] = {
        {"no HdrS",
         [] {
             SetupHeaderSpec s;
             s.magic = 0x53726449;
             return s;
         }(),
         "Unsupported kernel image."},
        {"no boot flag",
         [] {
             SetupHeaderSpec s;
             s.boot_flag = 0xAA56;
             return s;
         }(),
         "Unsupported kernel image."},
        // Too short to hold handover_offset: the page would hold 0 there.
        {"header ends before handover_offset",
         [] {
             SetupHeaderSpec s;
             s.jump_length = 0x65;
             return s;
         }(),
         "Unsupported kernel image."},
        {"version 0x020A",
         [] {
             SetupHeaderSpec s;
             s.version = 0x020A;
             return s;
         }(),
         "Kernel too old."},
        // An old kernel's header ends before handover_offset (0x264): still too old.
        {"version 0x020A with its own short header",
         [] {
             SetupHeaderSpec s;
             s.version = 0x020A;
             s.jump_length = 0x62;
             return s;
         }(),
         "Kernel too old."},
        {"not relocatable",
         [] {
             SetupHeaderSpec s;
             s.relocatable = 0;
             return s;
         }(),
         "Kernel is not relocatable."},
        {"no 64-bit handover",
         [] {
             SetupHeaderSpec s;
             s.xloadflags = 0x03;
             return s;
         }(),
         "Kernel does not support EFI handover protocol."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t *k = kernel_below_4g();
        write_setup_header(k, c.spec);
        fw.con_out.clear_capture();
        EXPECT_EQ(handover(k, 16384), EFI_UNSUPPORTED);
        EXPECT_NE(console().find(std::string("@orvix_exec_efi_handover: ") + c.message), std::string::npos)
            << console();
        EXPECT_EQ(jump.calls, 0);
    }

    // Shorter than a page: refused without a message.
    uint8_t *k = kernel_below_4g();
    write_setup_header(k, {});
    fw.con_out.clear_capture();
    EXPECT_EQ(handover(k, 4095), EFI_LOAD_ERROR);
    EXPECT_EQ(console(), "");
    EXPECT_EQ(jump.calls, 0);
}

TEST_F(HandoverTest, BootParameterPage) {
    uint8_t *k = kernel_below_4g();
    SetupHeaderSpec spec;
    spec.setup_sects = 0;    // means 4
    spec.xloadflags = 0x09;  // handover, not above 4 GiB
    write_setup_header(k, spec);
    Bytes initrd_data(3000, 0x42);
    uint8_t *initrd = kernel_below_4g(3000);
    memcpy(initrd, initrd_data.data(), initrd_data.size());
    CHAR16 *cmdline = pool_string(u"console=ttyS0 caf\u00e9\x7f\x01 end");

    if (!fw.memory.low_arena_mapped()) GTEST_SKIP() << "no memory below 0xA0000 on this host";
    EXPECT_EQ(handover(k, 16384, cmdline, iovec{initrd, initrd_data.size()}), EFI_LOAD_ERROR);
    ASSERT_EQ(jump.calls, 1);
    EXPECT_EQ(jump.parent, fw.image_handle);
    EXPECT_EQ(jump.st, fw.st);

    // The header copy: exactly 0x6A + 0x11 bytes from 0x1F1.
    for (size_t i = 0; i < 0x1F1; i++) ASSERT_EQ(jump.params[i], 0) << i;
    EXPECT_EQ(memcmp(jump.params.data() + 0x1F2, k + 0x1F2, 0x210 - 0x1F2), 0);
    EXPECT_EQ(jump.params[0x26C], 0);
    EXPECT_EQ(jump.params[0x270], 0);
    EXPECT_EQ(page_header()->type_of_loader, 0xFF);
    EXPECT_EQ(page_header()->setup_sects, 4);
    EXPECT_EQ(page_header()->handover_offset, 0x190u);

    // Kernel in place (below 4 GiB, long enough), entry after 4+1 sectors.
    uintptr_t start = (uintptr_t)k + 5 * 512;
    EXPECT_EQ(page_header()->code32_start, (uint32_t)start);
    EXPECT_EQ(jump.entry, start + 0x190 + 512);
    EXPECT_EQ(page_header()->ramdisk_image, (uint32_t)(uintptr_t)initrd);
    EXPECT_EQ(page_u32(0xC0), 0u);
    EXPECT_EQ(page_header()->ramdisk_size, 3000u);
    EXPECT_EQ(page_u32(0xC4), 0u);

    // 8-bit command line below 0xA0000: units of 0x7F and above are blanks,
    // lower control units pass.
    EXPECT_EQ(jump.cmdline, "console=ttyS0 caf  \x01 end");
    EXPECT_LE(jump.cmdline_address, 0xA0000u);
    EXPECT_EQ(page_u32(0xC8), 0u);
    EXPECT_LT(jump.params_address, FOUR_GIB);
    free_pool(cmdline);
}

TEST_F(HandoverTest, CommandLineCutAtCmdlineSizeAndPageCount) {
    if (!fw.memory.low_arena_mapped()) GTEST_SKIP() << "no memory below 0xA0000 on this host";
    uint8_t *k = kernel_below_4g();
    SetupHeaderSpec spec;
    spec.cmdline_size = 10;
    spec.xloadflags = 0x08;
    write_setup_header(k, spec);
    CHAR16 *cmdline = pool_string(u"0123456789abcdef");
    handover(k, 16384, cmdline);
    EXPECT_EQ(jump.cmdline, "0123456789");
    free_pool(cmdline);

    // 4096 characters with a cmdline_size to match take two pages.
    spec.cmdline_size = 8192;
    write_setup_header(k, spec);
    std::u16string long_line(4096, u'x');
    cmdline = pool_string(long_line);
    jump = {};
    handover(k, 16384, cmdline);
    EXPECT_EQ(jump.cmdline.size(), 4096u);
    bool two_pages = false;
    for (auto &p : jump.live_pages)
        if (p.address == (jump.cmdline_address & ~0xFFFull) && p.pages == 2) two_pages = true;
    EXPECT_TRUE(two_pages);
    free_pool(cmdline);
}

TEST_F(HandoverTest, Version020BIgnoresXloadflags) {
    uint8_t *k = kernel_below_4g();
    SetupHeaderSpec spec;
    spec.version = 0x020B;
    spec.xloadflags = 0;
    write_setup_header(k, spec);
    EXPECT_EQ(handover(k, 16384), EFI_LOAD_ERROR);
    ASSERT_EQ(jump.calls, 1);
    // can_4g false: the page lies below 4 GiB. No command line: both fields 0.
    EXPECT_LT(jump.params_address, FOUR_GIB);
    EXPECT_EQ(page_header()->cmd_line_ptr, 0u);
    EXPECT_EQ(page_u32(0xC8), 0u);
    EXPECT_EQ(page_header()->ramdisk_image, 0u);
    EXPECT_EQ(page_header()->ramdisk_size, 0u);
}

TEST_F(HandoverTest, CanBeAbove4GiB) {
    uint8_t *k = kernel_below_4g();
    write_setup_header(k, {});  // xloadflags 0x0B
    uint8_t *initrd = kernel_at(AllocateAnyPages, 0, 4096);
    ASSERT_GE((uint64_t)(uintptr_t)initrd, FOUR_GIB);
    CHAR16 *cmdline = pool_string(u"quiet");
    EXPECT_EQ(handover(k, 16384, cmdline, iovec{initrd, 100}), EFI_LOAD_ERROR);
    ASSERT_EQ(jump.calls, 1);
    // Any pages: the fake hands out the highest, above 4 GiB.
    EXPECT_GE(jump.params_address, FOUR_GIB);
    EXPECT_GE(jump.cmdline_address, FOUR_GIB);
    EXPECT_EQ(page_u32(0xC8), (uint32_t)(jump.cmdline_address >> 32));
    EXPECT_EQ(jump.cmdline, "quiet");
    // The initrd stays where it is; its address is split in two halves.
    uint64_t initrd_address = (uint64_t)page_header()->ramdisk_image | ((uint64_t)page_u32(0xC0) << 32);
    EXPECT_EQ(initrd_address, (uint64_t)(uintptr_t)initrd);
    free_pool(cmdline);
}

TEST_F(HandoverTest, CopiesBelow4GiBWhenNeeded) {
    // Kernel above 4 GiB, initrd above 4 GiB, no can_4g.
    uint8_t *k = kernel_at(AllocateAnyPages, 0, 16384);
    ASSERT_GE((uint64_t)(uintptr_t)k, FOUR_GIB);
    SetupHeaderSpec spec;
    spec.xloadflags = 0x08;
    write_setup_header(k, spec);
    uint8_t *initrd = kernel_at(AllocateAnyPages, 0, 4096);
    memset(initrd, 0x77, 4096);

    jump.kernel_snapshot_size = 20000;
    EXPECT_EQ(handover(k, 16384, NULL, iovec{initrd, 4096}, /* size_of_image= */ 20000), EFI_LOAD_ERROR);
    ASSERT_EQ(jump.calls, 1);
    uint64_t start = page_header()->code32_start;
    uint64_t copy = start - (27 + 1) * 512;
    EXPECT_LT(copy + 20000, FOUR_GIB);
    EXPECT_EQ(memcmp(jump.kernel.data(), k, 16384), 0);
    for (size_t i = 16384; i < 20000; i++) ASSERT_EQ(jump.kernel[i], 0) << i;
    EXPECT_EQ(jump.entry, start + 0x190 + 512);
    EXPECT_NE(page_header()->ramdisk_image, (uint32_t)(uintptr_t)initrd);
    EXPECT_EQ(page_u32(0xC0), 0u);
    EXPECT_EQ(page_header()->ramdisk_size, 4096u);
    // The copies were live during the call (and are freed afterwards: the
    // leak check at the end of every test).
    bool kernel_copy_live = false;
    for (auto &p : jump.live_pages)
        if (p.address == copy && p.pages == EFI_SIZE_TO_PAGES(20000) && p.type == EfiLoaderCode)
            kernel_copy_live = true;
    EXPECT_TRUE(kernel_copy_live);
}

TEST_F(HandoverTest, ShortKernelIsCopiedAndZeroFilledToSizeOfImage) {
    uint8_t *k = kernel_below_4g(16384);
    SetupHeaderSpec spec;
    write_setup_header(k, spec);
    jump.kernel_snapshot_size = 12288;
    EXPECT_EQ(handover(k, 8192, NULL, {}, /* size_of_image= */ 12288), EFI_LOAD_ERROR);
    ASSERT_EQ(jump.calls, 1);
    EXPECT_NE(page_header()->code32_start, (uint32_t)((uintptr_t)k + 28 * 512));
    EXPECT_EQ(memcmp(jump.kernel.data(), k, 8192), 0);
    for (size_t i = 8192; i < 12288; i++) ASSERT_EQ(jump.kernel[i], 0) << i;
}

TEST_F(HandoverTest, KernelEndingExactlyAt4GiBIsCopied) {
    if (fw.memory.below_arena_end() < FOUR_GIB) GTEST_SKIP() << "no memory right below 4 GiB on this host";
    uint8_t *k = kernel_at(AllocateAddress, FOUR_GIB - 16384, 16384);
    write_setup_header(k, {});
    EXPECT_EQ(handover(k, 16384), EFI_LOAD_ERROR);
    ASSERT_EQ(jump.calls, 1);
    EXPECT_NE(page_header()->code32_start, (uint32_t)((uintptr_t)k + 28 * 512));
}

}  // namespace

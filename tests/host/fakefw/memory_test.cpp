// The fake's memory: allocation limits, leak tracking, the memory map and
// the exit from boot services. Stub code relies on these limits being real.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include <cstring>

#include "fakefw/fakefw.h"

using namespace fakefw;

namespace {

// One row of the allocation table. For a row that expects failure the two bounds are placeholders,
// since the loop moves on before reading them.
struct PageCase {
    const char *name;
    EFI_ALLOCATE_TYPE type;
    EFI_PHYSICAL_ADDRESS address;  // limit or exact address
    UINTN pages;
    EFI_STATUS status;
    UINT64 lowest, highest_end;  // the block must lie in [lowest, highest_end)
};

TEST(FakeMemory, PageAllocationHonoursTypeAndLimit) {
    // The limit for AllocateMaxAddress is the highest usable byte, so 0xFFFFFFFF permits a block
    // that ends at 0x100000000. The exact case spans 3 pages, from 0x50000000 to 0x50003000, and
    // the oversized one asks for 0x100000 pages, which is 4 GiB.
    const PageCase cases[] = {
        {"any pages land above 4 GiB", AllocateAnyPages, 0, 4, EFI_SUCCESS, 0x100000000, UINT64_MAX},
        {"below 4 GiB", AllocateMaxAddress, 0xFFFFFFFF, 16, EFI_SUCCESS, 0x40000000, 0x100000000},
        {"limit not page aligned", AllocateMaxAddress, 0x7FFFFFFF, 1, EFI_SUCCESS, 0x40000000, 0x80000000},
        {"limit below every arena", AllocateMaxAddress, 0xFFFF, 1, EFI_OUT_OF_RESOURCES, 0, 0},
        {"exact free address", AllocateAddress, 0x50000000, 3, EFI_SUCCESS, 0x50000000, 0x50003000},
        {"exact address outside the arenas", AllocateAddress, 0x200000, 1, EFI_NOT_FOUND, 0, 0},
        {"exact address not page aligned", AllocateAddress, 0x50000800, 1, EFI_NOT_FOUND, 0, 0},
        {"more than an arena holds", AllocateMaxAddress, 0xFFFFFFFF, 0x100000, EFI_OUT_OF_RESOURCES, 0, 0},
        {"zero pages", AllocateAnyPages, 0, 0, EFI_OUT_OF_RESOURCES, 0, 0},
    };
    for (const PageCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new firmware per row keeps one row's allocations from changing where the next one
        // lands.
        FakeFirmware fw;
        // The address is both input and output: the limit or exact address goes in and the block's
        // start comes out, so the constant row is copied.
        EFI_PHYSICAL_ADDRESS a = c.address;
        EXPECT_EQ(fw.bs->AllocatePages(c.type, EfiLoaderData, c.pages, &a), c.status);
        if (c.status != EFI_SUCCESS) continue;
        EXPECT_GE(a, c.lowest);
        EXPECT_LE(a + c.pages * EFI_PAGE_SIZE, c.highest_end);
        // Real memory at the physical address, filled so that missing zeroing shows.
        auto *p = reinterpret_cast<UINT8 *>(a);
        EXPECT_EQ(p[0], 0xAF);
        // Writing the whole block, not just its first byte, shows that its last page is really
        // backed by memory.
        memset(p, 0x11, c.pages * EFI_PAGE_SIZE);
        EXPECT_EQ(fw.bs->FreePages(a, c.pages), EFI_SUCCESS);
    }
}

TEST(FakeMemory, LowMemoryBelowTheCommandLineLimit) {
    FakeFirmware fw;
    // The limit is the page boundary itself. A two-page block can start no higher than 0x9E000 if
    // it is to end by 0xA0000.
    EFI_PHYSICAL_ADDRESS a = 0xA0000;
    EFI_STATUS status = fw.bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 2, &a);
    // Some hosts refuse to map addresses this low. The allocation must then fail cleanly, which is
    // checked before the rest is skipped.
    if (!fw.memory.low_arena_mapped()) {
        EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
        GTEST_SKIP() << "host does not allow mapping below 0xA0000";
    }
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_LE(a + 2 * EFI_PAGE_SIZE, 0xA0000u);
    EXPECT_GE(a, 0x10000u);
}

TEST(FakeMemory, AllocatedRangesAreNotHandedOutTwice) {
    FakeFirmware fw;
    EFI_PHYSICAL_ADDRESS a = 0x60000000;
    ASSERT_EQ(fw.bs->AllocatePages(AllocateAddress, EfiLoaderCode, 4, &a), EFI_SUCCESS);
    // The first block covers 0x60000000 to 0x60003FFF, so this address is its third page. An exact
    // request inside a used range fails instead of moving elsewhere.
    EFI_PHYSICAL_ADDRESS b = 0x60002000;
    EXPECT_EQ(fw.bs->AllocatePages(AllocateAddress, EfiLoaderCode, 1, &b), EFI_NOT_FOUND);
    // Top-down below a limit that sits inside the block: the block is skipped.
    EFI_PHYSICAL_ADDRESS c = 0x60003FFF;
    ASSERT_EQ(fw.bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &c), EFI_SUCCESS);
    // The whole range below the limit down to 0x60000000 is taken, so the highest free page is the
    // one that ends there: 0x60000000 - 0x1000.
    EXPECT_EQ(c, 0x5FFFF000u);
}

TEST(FakeMemory, LeakTrackingAndPartialFrees) {
    FakeFirmware fw;
    void *p = nullptr;
    ASSERT_EQ(fw.bs->AllocatePool(EfiACPIReclaimMemory, 24, &p), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS a = 0;
    ASSERT_EQ(fw.bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &a), EFI_SUCCESS);
    // Pool and page allocations are listed separately, so the three pages do not count here.
    ASSERT_EQ(fw.memory.live_pool().size(), 1u);
    EXPECT_EQ(fw.memory.live_pool()[0].type, EfiACPIReclaimMemory);
    EXPECT_EQ(fw.memory.live_pool()[0].size, 24u);
    EXPECT_NE(fw.memory.leak_report(), "");

    // Freeing the middle page leaves two blocks of the same type.
    ASSERT_EQ(fw.bs->FreePages(a + EFI_PAGE_SIZE, 1), EFI_SUCCESS);
    // The remaining pages come back in address order as two one-page blocks, the first and the
    // third of the original three. Each has to be released by its own call below.
    auto pages = fw.memory.live_pages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].address, a);
    EXPECT_EQ(pages[1].address, a + 2 * EFI_PAGE_SIZE);
    EXPECT_EQ(pages[1].type, EfiLoaderData);

    memset(p, 0, 24);
    ASSERT_EQ(fw.bs->FreePool(p), EFI_SUCCESS);
    // The two records are the middle page and then the pool block, so back() is the pool block.
    ASSERT_EQ(fw.memory.freed.size(), 2u);
    EXPECT_TRUE(fw.memory.freed.back().pool);
    EXPECT_TRUE(fw.memory.freed.back().was_zero);  // wiped before release
    EXPECT_EQ(fw.bs->FreePages(a, 1), EFI_SUCCESS);
    EXPECT_EQ(fw.bs->FreePages(a + 2 * EFI_PAGE_SIZE, 1), EFI_SUCCESS);
    EXPECT_EQ(fw.memory.leak_report(), "");
    EXPECT_TRUE(fw.misuse.empty());
}

TEST(FakeMemory, MisuseIsReported) {
    FakeFirmware fw;
    // With strict off, misuse is gathered in fw.misuse and the call returns a status, which lets
    // one test provoke several faults in a row.
    fw.strict = false;
    int on_stack;
    EXPECT_EQ(fw.bs->FreePool(&on_stack), EFI_INVALID_PARAMETER);
    // No allocation was made at this address, so there is no block to release.
    EXPECT_EQ(fw.bs->FreePages(0x70000000, 1), EFI_NOT_FOUND);
    void *p = nullptr;
    ASSERT_EQ(fw.bs->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
    // One byte beyond the block, past AddressSanitizer's poisoning of the
    // canary: the fake's own check must find it in every build.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<UINT8 *>(p) + 8, 1);
    static_cast<UINT8 *>(p)[8] = 0;
    // The overrun does not stop the block from being released. The call reports success, and the
    // damaged canary shows up just in the misuse list.
    EXPECT_EQ(fw.bs->FreePool(p), EFI_SUCCESS);
    EXPECT_EQ(fw.bs->FreePool(p), EFI_INVALID_PARAMETER);  // double free
    // The four entries are the stack pointer, the unallocated page, the byte written past the
    // block and the double free.
    EXPECT_EQ(fw.misuse.size(), 4u);
}

TEST(FakeMemory, InjectedAllocationFailure) {
    FakeFirmware fw;
    // Pool and page requests share one counter. The pool call is number 1, the page call number 2
    // fails, and the pool call after it works again, so the fault strikes once.
    fw.memory.fail_nth_allocation = 2;
    void *p = nullptr, *q = nullptr;
    EXPECT_EQ(fw.bs->AllocatePool(EfiLoaderData, 8, &p), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS a = 0;
    EXPECT_EQ(fw.bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &a), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fw.bs->AllocatePool(EfiLoaderData, 8, &q), EFI_SUCCESS);
    // The callback sees the request and returns the status to inject, which lets a test fail one
    // memory type and let others through.
    fw.memory.fault = [](const AllocationRequest &r) {
        return r.memory_type == EfiACPIReclaimMemory ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    };
    void *t = nullptr;
    EXPECT_EQ(fw.bs->AllocatePool(EfiACPIReclaimMemory, 8, &t), EFI_OUT_OF_RESOURCES);
    fw.bs->FreePool(p);
    fw.bs->FreePool(q);
}

TEST(FakeMemory, MemoryMapSizingAndKey) {
    FakeFirmware fw;
    UINTN size = 0, key = 0, descriptor_size = 0;
    UINT32 version = 0;
    // The sizing call passes size 0 and no buffer. It must still report the needed size, the
    // descriptor size and the version along with the error.
    ASSERT_EQ(fw.bs->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version), EFI_BUFFER_TOO_SMALL);
    // The reported stride of 48 is larger than the 40-byte descriptor struct, so code that steps
    // with sizeof instead of descriptor_size would read garbage from the second entry on.
    EXPECT_EQ(descriptor_size, 48u);
    EXPECT_EQ(version, 1u);
    ASSERT_GT(size, 0u);
    EXPECT_EQ(size % descriptor_size, 0u);

    EFI_PHYSICAL_ADDRESS a = 0x50000000;
    ASSERT_EQ(fw.bs->AllocatePages(AllocateAddress, EfiRuntimeServicesData, 2, &a), EFI_SUCCESS);
    // The allocation made since the sizing call enlarges the map, so the buffer needs spare room;
    // eight extra descriptors leave plenty for the two that are added.
    std::vector<UINT8> buffer(size + 8 * descriptor_size);
    UINTN got = buffer.size();
    ASSERT_EQ(fw.bs->GetMemoryMap(&got, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data()), &key,
                                  &descriptor_size, &version),
              EFI_SUCCESS);
    // One free descriptor becomes three: free, allocated, free. That adds two to the count.
    EXPECT_EQ(got, size + 2 * descriptor_size);  // the block split a free range in two
    bool seen = false;
    for (UINTN off = 0; off < got; off += descriptor_size) {
        auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(buffer.data() + off);
        if (d->PhysicalStart == a) {
            seen = true;
            EXPECT_EQ(d->Type, EfiRuntimeServicesData);
            EXPECT_EQ(d->NumberOfPages, 2u);
            // Runtime memory must be marked as such, since the operating system keeps such ranges
            // mapped after boot services end.
            EXPECT_TRUE(d->Attribute & EFI_MEMORY_RUNTIME);
        }
    }
    EXPECT_TRUE(seen);

    // Any allocation changes the key; the old key is refused.
    void *p = nullptr;
    ASSERT_EQ(fw.bs->AllocatePool(EfiLoaderData, 16, &p), EFI_SUCCESS);
    // key still comes from the map read before the pool allocation, so the caller must fetch the
    // map again before it may exit.
    EXPECT_EQ(fw.bs->ExitBootServices(fw.image_handle, key), EFI_INVALID_PARAMETER);
    EXPECT_FALSE(fw.boot_services_exited);

    // Makes one exit fail although its key is current. The key changes as well, so retrying with
    // the same one cannot work and a caller has to loop through a fresh map.
    fw.exit_boot_services_failures = 1;
    UINTN fresh = fw.memory.map_key();
    EXPECT_EQ(fw.bs->ExitBootServices(fw.image_handle, fresh), EFI_INVALID_PARAMETER);
    EXPECT_NE(fw.memory.map_key(), fresh);
    EXPECT_EQ(fw.bs->ExitBootServices(fw.image_handle, fw.memory.map_key()), EFI_SUCCESS);
    EXPECT_TRUE(fw.boot_services_exited);

    // Boot services are gone now.
    fw.strict = false;
    EXPECT_EQ(fw.bs->AllocatePool(EfiLoaderData, 16, &p), EFI_UNSUPPORTED);
    EXPECT_EQ(fw.misuse.size(), 1u);
}

}  // namespace

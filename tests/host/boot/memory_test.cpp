// Pool and page helpers.
#include "stub-test.h"
#include "utf16-text.h"

namespace {

// Runs the pool and page helpers against the fake firmware, whose records of live pool blocks and
// pages show what a helper asked for and what it gave back. The allocation tests take the normal
// path first and provoke a halt last, then search the console text for the exact assertion that
// stopped them.
class MemoryTest : public StubTest {};

TEST_F(MemoryTest, XmallocIsLoaderDataPoolAndHaltsWhenExhausted) {
    void *p = xmalloc(40);
    auto live = fw.memory.live_pool();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].type, EfiLoaderData);
    EXPECT_EQ(live[0].size, 40u);
    free_pool(p);
    free_pool(NULL);

    // Armed only after the normal path has passed, so the halt comes from the failed AllocatePool
    // call and not from the setup.
    fw.memory.fail_nth_allocation = 1;
    EXPECT_HALT(xmalloc(8), "");
    EXPECT_NE(fw.con_out.utf8().find("Assertion 'BS->AllocatePool(EfiLoaderData, size, &p) == EFI_SUCCESS' failed "
                                     "at ../src/boot/util.cpp:"),
              std::string::npos)
        << fw.con_out.utf8();
}

TEST_F(MemoryTest, XmallocPages) {
    Pages pages = xmalloc_pages(AllocateMaxAddress, EfiLoaderData, 3, 0xFFFFFFFF);
    EXPECT_EQ(pages.n_pages, 3u);
    EXPECT_NE(pages.addr, 0u);
    // The address limit is inclusive: the last byte of the three pages, addr + 3 * 4096 - 1, may
    // equal 0xFFFFFFFF.
    EXPECT_LE(pages.addr + 3 * EFI_PAGE_SIZE - 1, 0xFFFFFFFFu);
    free_pages(&pages);
    EXPECT_EQ(pages.n_pages, 0u);
    EXPECT_EQ(fw.memory.live_page_count(), 0u);

    EXPECT_HALT(xmalloc_pages(AllocateMaxAddress, EfiLoaderData, 1, 0xFFFF), "");
    EXPECT_NE(fw.con_out.utf8().find("'BS->AllocatePages(type, memory_type, n_pages, &addr) == EFI_SUCCESS'"),
              std::string::npos)
        << fw.con_out.utf8();
}

TEST_F(MemoryTest, AlignedPagesGiveBackTheSlack) {
    const UINTN alignment = 2u << 20;
    // Misalign the arena first so that the over-allocation has pages to give back.
    Pages spacer = xmalloc_pages(AllocateAnyPages, EfiLoaderData, 1, 0);

    Pages pages = xmalloc_aligned_pages(AllocateMaxAddress, EfiLoaderData, 5, alignment, UINT64_MAX);
    EXPECT_EQ(pages.addr % alignment, 0u);
    EXPECT_EQ(pages.n_pages, 5u);
    UINT64 live_pages = 0;
    for (const auto &block : fw.memory.live_pages()) live_pages += block.pages;
    // Five aligned pages plus the spacer make six.
    EXPECT_EQ(live_pages, 5u + 1u);  // nothing of the slack is kept

    // The memory is usable end to end.
    UINT8 *p = (UINT8 *)PHYSICAL_ADDRESS_TO_POINTER(pages.addr);
    p[0] = 1;
    p[5 * EFI_PAGE_SIZE - 1] = 2;
    free_pages(&pages);
    free_pages(&spacer);

    // Alignments up to a page are plain allocations.
    for (UINTN a : {(UINTN)0, (UINTN)1, (UINTN)4096}) {
        // Counting allocations shows that no second or larger attempt is made for these
        // alignments.
        UINT64 before = fw.memory.allocations;
        pages = xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderData, 2, a, 0);
        EXPECT_EQ(fw.memory.allocations, before + 1);
        EXPECT_EQ(pages.addr % EFI_PAGE_SIZE, 0u);
        free_pages(&pages);
    }

    // 12288 is a multiple of the page size but has two bits set, so it is no power of two.
    EXPECT_HALT(xmalloc_aligned_pages(AllocateAnyPages, EfiLoaderData, 1, 3 * 4096, 0), "");
    EXPECT_NE(fw.con_out.utf8().find("Assertion 'ISPOWEROF2(alignment)' failed"), std::string::npos)
        << fw.con_out.utf8();
}

TEST_F(MemoryTest, FreeStringArray) {
    CHAR16 **array = (CHAR16 **)xmalloc(3 * sizeof(CHAR16 *));
    array[0] = xprintf16("a");
    array[1] = xprintf16("b");
    array[2] = NULL;
    // Frees three pool blocks: both strings up to the NULL entry, then the array itself.
    free_string_array(array);
    free_string_array(NULL);
    EXPECT_EQ(fw.memory.live_pool_count(), 0u);
}

}  // namespace

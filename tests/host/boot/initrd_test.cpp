// Initrd slots, the piece list, their combination, and the fold of
// measurement states into the StubPcr* variables.
#include <cstring>

#include "boot/initrd.h"
#include "boot/measurement-state.h"
#include "efi/guids.h"
#include "fake-cpu.h"
#include "stub-test.h"

namespace {

using fakefw::Bytes;

// Slots that initrds_free releases must hold pool memory, so a test cannot point them at a vector.
// The two embedded slots can, as they are never freed.
void *pool_bytes(const Bytes &b) {
    void *p = xmalloc(b.size());
    memcpy(p, b.data(), b.size());
    return p;
}

class InitrdTest : public StubTest {
  protected:
    FakeCpu fake_cpu;
};

// Checks the order in which slots reach the list and who owns what afterwards: the list only
// refers to the data, while initrds_free releases the slots from INITRD_CREDENTIAL on.
TEST_F(InitrdTest, PiecesFollowSlotOrderAndSkipEmptySlots) {
    iovec slots[N_INITRD_SLOTS] = {};
    Bytes ucode = {1}, base = {2, 2};
    slots[INITRD_UCODE] = {ucode.data(), ucode.size()};
    slots[INITRD_BASE] = {base.data(), base.size()};
    slots[INITRD_SYSEXT] = {pool_bytes({4, 4, 4}), 3};
    slots[INITRD_CREDENTIAL] = {pool_bytes({3}), 0};  // size 0: empty
    slots[INITRD_PROFILE] = {pool_bytes({9}), 1};

    InitrdPieces pieces = {};
    // A size of 0 or a null base adds no piece. The address 0x10 is not valid memory and must not
    // be read.
    initrd_pieces_append(&pieces, (void *)0x10, 0);
    initrd_pieces_append(&pieces, NULL, 5);
    initrd_pieces_append_slots(&pieces, slots);
    // The credential slot has a pointer but size 0, so ucode, base, sysext and profile remain, in
    // slot order and not in the order of assignment.
    ASSERT_EQ(pieces.n, 4u);
    EXPECT_EQ(pieces.items[0].iov_base, ucode.data());
    EXPECT_EQ(pieces.items[1].iov_base, base.data());
    EXPECT_EQ(pieces.items[2].iov_base, slots[INITRD_SYSEXT].iov_base);
    EXPECT_EQ(pieces.items[3].iov_base, slots[INITRD_PROFILE].iov_base);

    // Releases the list but not the data it refers to; the pool slots are still needed by the call
    // after it.
    initrd_pieces_free(&pieces);
    initrds_free(slots);
    // The embedded slots are left alone, the others cleared.
    EXPECT_EQ(slots[INITRD_UCODE].iov_base, ucode.data());
    EXPECT_EQ(slots[INITRD_BASE].iov_len, 2u);
    // Includes the credential slot: it was empty as a piece, but its pointer must still be
    // dropped.
    for (size_t i = INITRD_CREDENTIAL; i < N_INITRD_SLOTS; i++) {
        EXPECT_EQ(slots[i].iov_base, nullptr);
        EXPECT_EQ(slots[i].iov_len, 0u);
    }
    // A null slot array is a programming error and halts. The flag is reset afterwards so that the
    // expected halt does not affect what runs later.
    EXPECT_HALT(initrds_free(NULL), "initrds");
    assert_in_progress = false;
}

// The fake firmware notes for each freed block whether it was all zero at that moment, which shows
// wiping without reading released memory.
TEST_F(InitrdTest, CredentialArchivesAreWipedBeforeRelease) {
    iovec slots[N_INITRD_SLOTS] = {};
    slots[INITRD_CREDENTIAL] = {pool_bytes({0x5e, 0xc2, 0xe7}), 3};
    slots[INITRD_GLOBAL_CREDENTIAL] = {pool_bytes({0x5e, 0xc2}), 2};
    slots[INITRD_SYSEXT] = {pool_bytes({4, 4, 4}), 3};
    // The addresses are saved first, because initrds_free clears the slots.
    void *credential = slots[INITRD_CREDENTIAL].iov_base;
    void *global_credential = slots[INITRD_GLOBAL_CREDENTIAL].iov_base;
    void *sysext = slots[INITRD_SYSEXT].iov_base;
    EXPECT_TRUE(initrds_hold_secrets(slots));

    initrds_free(slots);
    EXPECT_FALSE(initrds_hold_secrets(slots));
    size_t seen = 0;
    for (const auto &block : fw.memory.freed) {
        if (block.address == (UINT64)(uintptr_t)credential || block.address == (UINT64)(uintptr_t)global_credential) {
            EXPECT_TRUE(block.was_zero);
            seen++;
        }
        // The sysext must be freed as well, but nothing is demanded about its contents.
        if (block.address == (UINT64)(uintptr_t)sysext) {
            seen++;
        }
    }
    // Guards the loop above: if a block had never been freed, its checks would simply not have
    // run.
    EXPECT_EQ(seen, 3u);
}

TEST_F(InitrdTest, NoPieceAndOnePieceAllocateNothing) {
    iovec slots[N_INITRD_SLOTS] = {};
    InitrdPieces pieces = {};
    // Both outputs start with values other than 0, so that the zeros expected below must have been
    // written by the call.
    iovec combined = {(void *)1, 1};
    Pages pages = {1, 1};
    UINT64 allocations = fw.memory.allocations;
    EXPECT_EQ(combine_initrds(&pieces, slots, &combined, &pages), EFI_SUCCESS);
    EXPECT_EQ(combined.iov_base, nullptr);
    EXPECT_EQ(combined.iov_len, 0u);
    EXPECT_EQ(pages.n_pages, 0u);

    Bytes only(5, 7);
    initrd_pieces_append(&pieces, only.data(), only.size());
    // Counted after the append, so that memory taken for the list itself is not blamed on
    // combine_initrds.
    allocations = fw.memory.allocations;
    EXPECT_EQ(combine_initrds(&pieces, slots, &combined, &pages), EFI_SUCCESS);
    EXPECT_EQ(combined.iov_base, only.data());
    EXPECT_EQ(combined.iov_len, 5u);  // no padding
    EXPECT_EQ(pages.n_pages, 0u);
    EXPECT_EQ(fw.memory.allocations, allocations);
    initrd_pieces_free(&pieces);
}

// Each piece is padded to a multiple of four, not just the total: 5, 3, 4 and 3 bytes take 8, 4, 4
// and 4, which makes 20.
TEST_F(InitrdTest, PiecesArePaddedToFourBytesBelow4GiB) {
    iovec slots[N_INITRD_SLOTS] = {};
    slots[INITRD_CREDENTIAL] = {pool_bytes({0xC1, 0xC2, 0xC3}), 3};
    Bytes a = {1, 2, 3, 4, 5}, b = {6, 7, 8}, c = {9, 9, 9, 9};
    InitrdPieces pieces = {};
    initrd_pieces_append(&pieces, a.data(), a.size());
    initrd_pieces_append(&pieces, b.data(), b.size());
    initrd_pieces_append(&pieces, c.data(), c.size());
    initrd_pieces_append_slots(&pieces, slots);

    iovec combined;
    Pages pages;
    ASSERT_EQ(combine_initrds(&pieces, slots, &combined, &pages), EFI_SUCCESS);
    Bytes expected = {1, 2, 3, 4, 5, 0, 0, 0, 6, 7, 8, 0, 9, 9, 9, 9, 0xC1, 0xC2, 0xC3, 0};
    ASSERT_EQ(combined.iov_len, expected.size());
    EXPECT_EQ(Bytes((uint8_t *)combined.iov_base, (uint8_t *)combined.iov_base + combined.iov_len), expected);
    EXPECT_EQ(pages.n_pages, 1u);
    EXPECT_EQ(combined.iov_base, PHYSICAL_ADDRESS_TO_POINTER(pages.addr));
    EXPECT_LT(pages.addr + combined.iov_len, 0x100000000ull);
    // Slots 2-9 were copied and are released at once.
    EXPECT_EQ(slots[INITRD_CREDENTIAL].iov_base, nullptr);
    initrd_pieces_free(&pieces);
    free_pages(&pages);
}

// Low memory is preferred but not required, so a refusal there must lead to a second try without
// the limit.
TEST_F(InitrdTest, FallsBackAbove4GiBWhenLowMemoryIsFull) {
    Bytes a(5000, 1), b(3, 2);
    InitrdPieces pieces = {};
    initrd_pieces_append(&pieces, a.data(), a.size());
    initrd_pieces_append(&pieces, b.data(), b.size());
    iovec slots[N_INITRD_SLOTS] = {};
    // Refuses only page requests with an address limit. Pool requests and unlimited page requests
    // still succeed.
    fw.memory.fault = [](const fakefw::AllocationRequest &r) {
        return !r.pool && r.allocate_type == AllocateMaxAddress ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
    };
    iovec combined;
    Pages pages;
    ASSERT_EQ(combine_initrds(&pieces, slots, &combined, &pages), EFI_SUCCESS);
    fw.memory.fault = nullptr;
    // 5000 is already a multiple of four and 3 grows to 4, so 5004 bytes need two pages.
    EXPECT_EQ(combined.iov_len, 5000u + 4);
    EXPECT_EQ(pages.n_pages, 2u);
    EXPECT_GE(pages.addr, 0x100000000ull);
    initrd_pieces_free(&pieces);
    free_pages(&pages);
}

TEST_F(InitrdTest, TotalSizeOverflow) {
    // Sizes are never read for their contents: the sum overflows first.
    InitrdPieces pieces = {};
    // SIZE_MAX - 8 rounds up to SIZE_MAX - 7. Adding 16 would wrap around to 8, and a tiny buffer
    // would then receive huge pieces.
    initrd_pieces_append(&pieces, (void *)0x1000, SIZE_MAX - 8);
    initrd_pieces_append(&pieces, (void *)0x2000, 16);
    iovec slots[N_INITRD_SLOTS] = {};
    iovec combined;
    Pages pages;
    EXPECT_EQ(combine_initrds(&pieces, slots, &combined, &pages), EFI_OUT_OF_RESOURCES);
    // pages was not initialised by the test, so the 0 shows that a failing call also leaves it
    // describing no allocation.
    EXPECT_EQ(pages.n_pages, 0u);

    // A single size whose rounding up overflows.
    pieces.items[0].iov_len = SIZE_MAX - 1;
    pieces.items[1].iov_len = 1;
    EXPECT_EQ(combine_initrds(&pieces, slots, &combined, &pages), EFI_OUT_OF_RESOURCES);
    initrd_pieces_free(&pieces);
}

// The first result decides between COMPLETE and INCOMPLETE, and INCOMPLETE is final: no later
// success can lift it.
TEST(MeasurementState, Fold) {
    struct Case {
        MeasurementState state;
        bool measured;
        MeasurementState expected;
    } cases[] = {
        {NOTHING_YET, true, COMPLETE}, {NOTHING_YET, false, INCOMPLETE}, {COMPLETE, true, COMPLETE},
        {COMPLETE, false, INCOMPLETE}, {INCOMPLETE, true, INCOMPLETE},   {INCOMPLETE, false, INCOMPLETE},
    };
    for (const Case &c : cases) EXPECT_EQ(measurement_state_combine(c.state, c.measured), c.expected);

    MeasurementState s = NOTHING_YET;
    for (bool m : {true, true, true}) measurement_state_fold(&s, m);
    EXPECT_EQ(s, COMPLETE);
    // Starts from the COMPLETE reached above. The last true does not repair the false before it.
    for (bool m : {true, false, true}) measurement_state_fold(&s, m);
    EXPECT_EQ(s, INCOMPLETE);
}

// The four states stand for kernel image, parameters, sysexts and confexts, in that order. Only
// COMPLETE exports a variable; NOTHING_YET and INCOMPLETE both leave it unset, so a reader cannot
// mistake a partial measurement for a full one.
TEST_F(InitrdTest, PcrVariablesOnlyForFullyMeasuredStates) {
    struct Case {
        MeasurementStates states;
        std::vector<std::pair<std::u16string, std::u16string>> expected;
    } cases[] = {
        {{COMPLETE, COMPLETE, COMPLETE, COMPLETE},
         {{u"StubPcrKernelImage", u"11"},
          {u"StubPcrKernelParameters", u"12"},
          {u"StubPcrInitRDSysExts", u"13"},
          {u"StubPcrInitRDConfExts", u"12"}}},
        {{NOTHING_YET, INCOMPLETE, NOTHING_YET, INCOMPLETE}, {}},
        {{COMPLETE, NOTHING_YET, INCOMPLETE, COMPLETE},
         {{u"StubPcrKernelImage", u"11"}, {u"StubPcrInitRDConfExts", u"12"}}},
        {{INCOMPLETE, COMPLETE, COMPLETE, NOTHING_YET},
         {{u"StubPcrKernelParameters", u"12"}, {u"StubPcrInitRDSysExts", u"13"}}},
        {{COMPLETE, INCOMPLETE, NOTHING_YET, COMPLETE},
         {{u"StubPcrKernelImage", u"11"}, {u"StubPcrInitRDConfExts", u"12"}}},
        {{INCOMPLETE, NOTHING_YET, INCOMPLETE, NOTHING_YET}, {}},
    };
    const char16_t *names[] = {u"StubPcrKernelImage", u"StubPcrKernelParameters", u"StubPcrInitRDSysExts",
                               u"StubPcrInitRDConfExts"};
    for (const Case &c : cases) {
        // Variables exported by the previous case would otherwise be found again.
        fw.variables.clear();
        export_pcr_variables(&c.states);
        size_t found = 0;
        for (const char16_t *name : names) {
            const fakefw::Variable *v = fw.variable(name, LOADER_VARIABLE_GUID);
            bool wanted = false;
            for (auto &e : c.expected)
                if (e.first == name) {
                    wanted = true;
                    ASSERT_NE(v, nullptr) << fakefw::narrow(name);
                    EXPECT_EQ(fw.variable_string(name, LOADER_VARIABLE_GUID), e.second);
                    // Boot service access (2) plus runtime access (4). The non-volatile bit (1) is
                    // not set, so the value does not survive a reset.
                    EXPECT_EQ(v->attributes, 6u);
                    // UTF-16 with its NUL.
                    EXPECT_EQ(v->data.size(), (e.second.size() + 1) * 2);
                }
            if (!wanted) EXPECT_EQ(v, nullptr) << fakefw::narrow(name);
            found += v != nullptr;
        }
        EXPECT_EQ(found, c.expected.size());
    }
}

}  // namespace

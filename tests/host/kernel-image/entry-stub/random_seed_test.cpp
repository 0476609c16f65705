// The random-seed table merge: fresh bytes from the RNG protocol and the
// "RandomSeed" variable, then the loader's seed, in a new table.
#include <cstring>

#include "efi/guids.h"
#include "entry-stub-test.h"
#include "kernel-image/entry-stub/random-seed.h"

namespace {

using fakefw::Bytes;

constexpr UINT32 NV_BS_RT = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Expected beside another warning when a merge fails while a loader's table is installed; without
// such a table it must not appear.
constexpr const char *RETAIN = "WARNING: Retaining bootloader-supplied seed only";
constexpr const char *NO_SEED = "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable";

// Values wrap at 256: counting(512, 0x80) reaches 0xff at index 127 and goes on with 0. The tests
// give each source its own first value, so a misplaced block shows up in the comparison.
Bytes counting(size_t n, UINT8 first) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = UINT8(first + i);
    return b;
}

struct RandomSeedTest : EntryStubTest {
    UINT8 *old_table = nullptr;

    // A loader's table: {u32 size, seed}, in pool as the unified image's stub installs it.
    void install_old_table(UINT32 size, const Bytes &seed) {
        void *p = nullptr;
        ASSERT_EQ(fw.st->BootServices->AllocatePool(EfiACPIReclaimMemory, 4 + seed.size(), &p), EFI_SUCCESS);
        old_table = static_cast<UINT8 *>(p);
        memcpy(old_table, &size, 4);
        memcpy(old_table + 4, seed.data(), seed.size());
        ASSERT_EQ(fw.st->BootServices->InstallConfigurationTable(const_cast<EFI_GUID *>(&RANDOM_SEED_TABLE_GUID), p),
                  EFI_SUCCESS);
    }
    const UINT8 *table() const { return static_cast<const UINT8 *>(fw.config_table(RANDOM_SEED_TABLE_GUID)); }
    // Trusts the table's size field, not the size of the allocation behind it, so it returns what
    // a consumer of the table would see. It is empty when no table is installed.
    Bytes seed() const {
        const UINT8 *t = table();
        if (!t) return {};
        UINT32 size;
        memcpy(&size, t, 4);
        return Bytes(t + 4, t + 4 + size);
    }
    // Returns the oldest record for the address, or null if no block there was freed. The record
    // keeps the block's contents from the time of the free, which lets a test check for wiping.
    const fakefw::FreedBlock *freed(const void *address) const {
        for (const auto &b : fw.memory.freed)
            if (b.address == (UINT64)(uintptr_t)address) return &b;
        return nullptr;
    }
    bool said(const char *text) const { return console().find(text) != std::string::npos; }
};

TEST_F(RandomSeedTest, WithoutAnySourceNothingChangesAndNothingIsSaid) {
    EXPECT_NE(merge_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(table(), nullptr);
    install_old_table(4, {1, 2, 3, 4});
    EXPECT_NE(merge_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(table(), old_table);
    EXPECT_EQ(console(), "");
    // The one allocation is the old table's own, so the merge gave up before asking for a buffer.
    EXPECT_EQ(fw.memory.allocations, 1u);
}

TEST_F(RandomSeedTest, FreshBytesComeRawFirstThenTheDefaultAlgorithm) {
    auto &rng = fw.install_rng();
    rng.queue = counting(32, 0x40);
    ASSERT_EQ(merge_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(seed(), counting(32, 0x40));
    ASSERT_EQ(rng.algorithms.size(), 1u);
    EXPECT_TRUE(efi_guid_equal(rng.algorithms[0], EFI_RNG_ALGORITHM_RAW_GUID));

    // Firmware whose driver has no raw source: the default algorithm gives the 32 bytes.
    rng.raw_status = EFI_UNSUPPORTED;
    rng.algorithms.clear();
    ASSERT_EQ(merge_random_seed(), EFI_SUCCESS);
    // The list was cleared, so both entries belong to the second merge: the raw algorithm is tried
    // first and refused, then the default one, which the fake records as an empty GUID.
    ASSERT_EQ(rng.algorithms.size(), 2u);
    EXPECT_TRUE(efi_guid_equal(rng.algorithms[1], EFI_GUID{}));
    // The previous table (32 bytes) was carried over behind the new bytes.
    Bytes merged = seed();
    ASSERT_EQ(merged.size(), 64u);
    EXPECT_EQ(Bytes(merged.begin() + 32, merged.end()), counting(32, 0x40));
    EXPECT_EQ(console(), "");
}

TEST_F(RandomSeedTest, RngFailureWithoutVariableWarnsAndKeepsTheOldTable) {
    fw.install_rng().status = EFI_DEVICE_ERROR;
    EXPECT_NE(merge_random_seed(), EFI_SUCCESS);
    EXPECT_TRUE(said(NO_SEED));
    EXPECT_FALSE(said(RETAIN));
    EXPECT_EQ(fw.memory.leak_report(), "");

    // said() searches all the output so far; without this, NO_SEED from the first call would
    // satisfy the check after the second.
    fw.con_out.clear_capture();
    install_old_table(4, {9, 9, 9, 9});
    EXPECT_NE(merge_random_seed(), EFI_SUCCESS);
    EXPECT_TRUE(said(NO_SEED));
    EXPECT_TRUE(said(RETAIN));
    EXPECT_EQ(table(), old_table);
    EXPECT_EQ(seed(), (Bytes{9, 9, 9, 9}));
    // The new buffer went back wiped.
    ASSERT_FALSE(fw.memory.freed.empty());
    // The old table is kept, so the last block freed is the new buffer. It is wiped because seed
    // material must not stay behind in free memory.
    EXPECT_TRUE(fw.memory.freed.back().was_zero);
}

TEST_F(RandomSeedTest, OldSeedUpTo512BytesIsMergedWipedAndFreed) {
    // 512 is the largest old seed that is carried over, giving a table of 32 + 512 = 544 seed
    // bytes. With 513 the new table holds the 32 fresh bytes alone.
    for (UINT32 old_size : {512u, 513u}) {
        SCOPED_TRACE(old_size);
        // The fake RNG is installed on the first pass and reused on the second; its queue is
        // refilled each time.
        auto &rng = fw.rng ? *fw.rng : fw.install_rng();
        rng.queue = counting(32, 0x10);
        install_old_table(old_size, counting(old_size, 0x80));
        UINT8 *old = old_table;
        ASSERT_EQ(merge_random_seed(), EFI_SUCCESS);
        ASSERT_NE(table(), old);
        if (old_size == 512) {
            Bytes want = counting(32, 0x10);
            Bytes old_seed = counting(512, 0x80);
            want.insert(want.end(), old_seed.begin(), old_seed.end());
            EXPECT_EQ(seed(), want);
            const fakefw::FreedBlock *b = freed(old);
            ASSERT_NE(b, nullptr);
            UINT32 size_field;
            memcpy(&size_field, b->contents.data(), 4);
            EXPECT_EQ(size_field, 512u);  // the size field stays
            EXPECT_EQ(Bytes(b->contents.begin() + 4, b->contents.begin() + 4 + 512), Bytes(512, 0));
        } else {
            // Too large to carry over: neither copied nor freed.
            EXPECT_EQ(seed(), counting(32, 0x10));
            EXPECT_EQ(freed(old), nullptr);
            fw.st->BootServices->FreePool(old);
        }
        // The table must be freed while it is still installed, since table() finds it through the
        // configuration entry. Installing null then removes the entry, so the next pass starts
        // without a table.
        fw.st->BootServices->FreePool(const_cast<UINT8 *>(table()));
        fw.st->BootServices->InstallConfigurationTable(const_cast<EFI_GUID *>(&RANDOM_SEED_TABLE_GUID), nullptr);
    }
}

TEST_F(RandomSeedTest, VariableIsFoldedInAndDeleted) {
    fw.install_rng().queue = counting(32, 0x10);
    fw.set_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID, NV_BS_RT, counting(20, 0xc0));
    install_old_table(3, {7, 7, 7});
    ASSERT_EQ(merge_random_seed(), EFI_SUCCESS);
    // The order is RNG bytes, variable, old seed: 32 + 20 + 3 = 55 bytes. The variable is deleted
    // so that the same seed is not used again at the next boot.
    Bytes want = counting(32, 0x10);
    Bytes var = counting(20, 0xc0);
    want.insert(want.end(), var.begin(), var.end());
    want.insert(want.end(), {7, 7, 7});
    EXPECT_EQ(seed(), want);
    EXPECT_EQ(fw.variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID), nullptr);
}

TEST_F(RandomSeedTest, VariableAloneIsASource) {
    fw.set_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID, NV_BS_RT, counting(40, 0x01));
    ASSERT_EQ(merge_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(seed(), counting(40, 0x01));
}

TEST_F(RandomSeedTest, VariableThatCannotBeDeletedIsNotUsed) {
    fw.install_rng().queue = counting(32, 0x10);
    // Being read-only makes the delete fail while the read still works. A seed that stays in the
    // variable would come back at the next boot, so it does not count.
    fw.set_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID, NV_BS_RT, counting(16, 0xc0), /*read_only=*/true);
    ASSERT_EQ(merge_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(seed(), counting(32, 0x10));
    // Its bytes were read into the table and zeroed again.
    EXPECT_EQ(Bytes(table() + 4 + 32, table() + 4 + 48), Bytes(16, 0));
}

TEST_F(RandomSeedTest, UnreadableVariableAloneGivesNoTable) {
    fw.set_variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID, NV_BS_RT, counting(16, 0xc0), /*read_only=*/true);
    EXPECT_NE(merge_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(table(), nullptr);
    EXPECT_TRUE(said(NO_SEED));
    EXPECT_TRUE(fw.memory.freed.back().was_zero);
    EXPECT_NE(fw.variable(u"RandomSeed", RANDOM_SEED_TABLE_GUID), nullptr);
}

TEST_F(RandomSeedTest, FailedInstallWipesAndFreesTheNewTable) {
    fw.install_rng();
    install_old_table(4, {1, 2, 3, 4});
    // Set after install_old_table, which goes through the same firmware service and would fail as
    // well.
    fw.install_table_status = EFI_OUT_OF_RESOURCES;
    EXPECT_NE(merge_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(table(), old_table);
    EXPECT_EQ(seed(), (Bytes{1, 2, 3, 4}));
    EXPECT_TRUE(said(NO_SEED));
    EXPECT_TRUE(said(RETAIN));
    ASSERT_FALSE(fw.memory.freed.empty());
    // The size field, 32 RNG bytes and the 4 old seed bytes make 40, so the block freed last is
    // the new table and not the loader's.
    EXPECT_EQ(fw.memory.freed.back().size, 4u + 32 + 4);
    EXPECT_TRUE(fw.memory.freed.back().was_zero);
}

TEST_F(RandomSeedTest, AllocationFailureWarnsTwiceWithAnOldTable) {
    fw.install_rng();
    install_old_table(4, {1, 2, 3, 4});
    // Armed after the old table has taken its own pool block, so that the merge's request is the
    // one that fails.
    fw.memory.fail_nth_allocation = 1;
    EXPECT_NE(merge_random_seed(), EFI_SUCCESS);
    EXPECT_TRUE(said("WARNING: Failed to allocate memory for RNG seed."));
    EXPECT_TRUE(said(RETAIN));
    EXPECT_EQ(table(), old_table);
}

// A firmware that reports a variable too large for the table's 32-bit size
// field: the variable is left unread, the RNG bytes still make a table.
UINTN reported_size;
EFI_STATUS EFIAPI huge_variable(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *data_size, void *) {
    *data_size = reported_size;
    return EFI_BUFFER_TOO_SMALL;
}

TEST_F(RandomSeedTest, VariableSizeThatDoesNotFitTheTableIsRefused) {
    fw.install_rng().queue = counting(32, 0x10);
    auto saved = fw.st->RuntimeServices->GetVariable;
    fw.st->RuntimeServices->GetVariable = huge_variable;
    // Adding the 32 RNG bytes gives 0x100000010, which a 32-bit size would cut to 0x10. The size
    // must be refused before anything is allocated or read by it.
    reported_size = 0xfffffff0;
    ASSERT_EQ(merge_random_seed(), EFI_SUCCESS);
    EXPECT_EQ(seed(), counting(32, 0x10));
    fw.st->RuntimeServices->GetVariable = saved;
}

}  // namespace

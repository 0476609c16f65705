// The random-seed refresh: the hash chain pinned by a vector computed here,
// the entropy policy, file faults at each step, the wipes of everything that
// held seed material, and the LoaderFeatures skip.
#include <algorithm>
#include <functional>
#include <optional>

#include "boot/file-util.h"
#include "boot/random-seed.h"
#include "bootproto/random-seed.h"
#include "efi/guids.h"
#include "fake-cpu.h"
#include "gpt-disk.h"
#include "stub-test.h"

namespace {

using fakefw::Bytes;
using fakefw::Sha256;

constexpr const char *SEED_FILE = "\\loader\\random-seed";

// Bytes count up from start in steps of step and wrap modulo 256: pattern(64, 0x5A, 7) reaches
// 0xFB at index 23 and goes on with 0x02. Distinct starts let a test tell one input from another
// in the hash or in freed memory.
Bytes pattern(size_t n, UINT8 start, UINT8 step = 1) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = (UINT8)(start + i * step);
    return b;
}

// The hash input as the refresh must build it, computed independently.
struct HashInput {
    // An empty optional means the source gave nothing. It still takes its place in the hash as a
    // zero length, so leaving a source out cannot shift a later one into its position.
    std::optional<Bytes> old_table, rng, token, file;
    std::optional<UINT64> counter;
    std::optional<EFI_TIME> time;

    // Appends the length as eight little-endian bytes and then the data, so a 32-byte item adds
    // 0x20, seven zero bytes and its 32 bytes, 40 in all. An absent item and an empty one encode
    // alike, as eight zero bytes.
    static void record(Bytes &out, const std::optional<Bytes> &item) {
        UINT64 n = item ? item->size() : 0;
        for (int i = 0; i < 8; i++) out.push_back((UINT8)(n >> (8 * i)));
        if (item) out.insert(out.end(), item->begin(), item->end());
    }
    // The order of the record() calls is part of the format: old table, RNG data, token, file,
    // counter, time. Swapping two of them changes every derived value, so it must match the order
    // in which the refresh feeds its hash.
    Sha256 base() const {
        std::string label = "vostrel-boot random seed label v1";
        // The label goes in as its 33 characters, without a length in front and without the
        // terminating NUL.
        Bytes in(label.begin(), label.end());
        record(in, old_table);
        record(in, rng);
        record(in, token);
        record(in, file);
        std::optional<Bytes> c, t;
        if (counter) {
            c = Bytes(8);
            // The counter is hashed as its eight bytes in memory order, which is little-endian on
            // x86.
            memcpy(c->data(), &*counter, 8);
        }
        // The whole structure is hashed as it lies in memory, its pad fields included, and not a
        // formatted time.
        if (time) t = Bytes((const UINT8 *)&*time, (const UINT8 *)&*time + sizeof(EFI_TIME));
        record(in, c);
        record(in, t);
        return fakefw::sha256_of(in.data(), in.size());
    }
    // Hashes the 32 bytes of the base digest followed by one selector byte. Selector 0 gives the
    // seed for the file and 1 the seed for the table, so the two differ although they come from
    // the same base.
    static Bytes derived(const Sha256 &base, UINT8 which) {
        Bytes in(base.begin(), base.end());
        in.push_back(which);
        Sha256 d = fakefw::sha256_of(in.data(), in.size());
        return Bytes(d.begin(), d.end());
    }
};

class RandomSeedTest : public StubTest {
  protected:
    // The volume belongs to fw; the fixture keeps a plain pointer to it. It starts without a seed
    // file, and each test adds the one it needs.
    void SetUp() override {
        StubTest::SetUp();
        volume = &fw.add_volume(fakefw::DevicePath().pci(1, 0));
    }
    void TearDown() override {
        // The installed table and any table the test left behind are the
        // firmware's; release them so that the leak check sees the stub alone.
        if (random_seed_table *t = table()) {
            // Installing NULL removes the entry. This comes before FreePool so that the
            // configuration table does not point at freed memory in between.
            BS->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, NULL);
            BS->FreePool(t);
        }
        // These blocks were allocated by a test, and neither the run nor the table() branch above
        // has released them. A block still installed at this point must not be in keep, or it
        // would be freed twice.
        for (void *p : keep) BS->FreePool(p);
        EXPECT_EQ(volume->open_handles(), 0u);
        StubTest::TearDown();
    }

    // Plays the part of the caller of process_random_seed: it opens the root directory and closes
    // it again, so the handle count in TearDown covers both sides. No status comes back, hence the
    // tests judge a run by the volume, the table, the console and the freed memory.
    void run() {
        EFI_FILE *root = nullptr;
        // A failed ASSERT leaves run() alone and not the test that called it, so the expectations
        // after the call are still evaluated.
        ASSERT_EQ(open_volume(volume->handle, &root), EFI_SUCCESS);
        process_random_seed(root);
        root->Close(root);
    }
    random_seed_table *table() const { return (random_seed_table *)fw.config_table(RANDOM_SEED_TABLE_GUID); }
    // Reads as many bytes as the size field claims, so it suits tables whose field is honest.
    // Without a table the result is empty, which matches no derived seed.
    Bytes table_seed() const {
        random_seed_table *t = table();
        return t ? Bytes(t->seed, t->seed + t->size) : Bytes{};
    }
    // An earlier stage's table in pool memory, as a boot loader installs it.
    random_seed_table *install_old_table(const Bytes &seed, UINT32 size_field) {
        random_seed_table *t = nullptr;
        // The 4 extra bytes hold the size field in front of the seed: a 16-byte seed takes a
        // 20-byte block.
        EXPECT_EQ(BS->AllocatePool(EfiACPIReclaimMemory, 4 + seed.size(), (void **)&t), EFI_SUCCESS);
        // Set apart from the real seed length so that a test can install a table whose size field
        // lies about its block.
        t->size = size_field;
        memcpy(t->seed, seed.data(), seed.size());
        EXPECT_EQ(BS->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, t), EFI_SUCCESS);
        return t;
    }
    void rng(const Bytes &bytes) { fw.install_rng().queue = bytes; }
    void token(const Bytes &bytes) {
        fw.set_variable(u"LoaderSystemToken", LOADER_VARIABLE_GUID,
                        EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, bytes);
    }
    // Looks for the open of the seed file in the volume's operation log, since the policy decides
    // whether the file is touched at all. Opening the root directory does not count.
    bool opened() const {
        return std::any_of(volume->ops.begin(), volume->ops.end(), [](const fakefw::FileOp &op) {
            return op.kind == fakefw::FileOp::Open && op.path == u"\\loader\\random-seed";
        });
    }
    // Accepts a write to any path, which is enough here because the seed file is the one file on
    // the volume.
    bool written() const {
        return std::any_of(volume->ops.begin(), volume->ops.end(),
                           [](const fakefw::FileOp &op) { return op.kind == fakefw::FileOp::Write; });
    }
    // Freed blocks that still hold `secret` somewhere.
    size_t freed_holding(const Bytes &secret) const {
        size_t n = 0;
        // Searches the contents recorded for each freed block. An empty secret would be found in
        // every block that has contents, so callers check that theirs is not empty first.
        for (const fakefw::FreedBlock &b : fw.memory.freed)
            if (std::search(b.contents.begin(), b.contents.end(), secret.begin(), secret.end()) != b.contents.end())
                n++;
        return n;
    }

    fakefw::FakeVolume *volume = nullptr;
    // Pool blocks for TearDown to free when the run is expected to leave them alone and the
    // configuration table no longer refers to them.
    std::vector<void *> keep;
    FakeCpu fake_cpu;
};

// With all sources but the old table present, both outputs are compared with values computed by
// HashInput. A change of the label, the order, the length encoding or a selector byte in the
// refresh shows up here.
TEST_F(RandomSeedTest, HashChainVectorWithEverySource) {
    Bytes rng_bytes = pattern(32, 0x10), token_bytes = pattern(32, 0xA0, 3), file = pattern(64, 0x5A, 7);
    rng(rng_bytes);
    token(token_bytes);
    volume->add_file(SEED_FILE, file);
    fw.monotonic_count = 0x1122334455667788;

    run();
    // The initialisers follow the field order of HashInput: old table, RNG data, token, file,
    // counter, time.
    HashInput in{std::nullopt, rng_bytes, token_bytes, file, 0x1122334455667788, fw.time};
    Sha256 base = in.base();
    Bytes after = volume->contents(SEED_FILE);
    ASSERT_EQ(after.size(), 64u);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 32), HashInput::derived(base, 0));
    // The file keeps its length of 64 bytes. The new seed takes the first 32 and the rest is
    // zeroed, so no old seed material remains behind it.
    EXPECT_EQ(Bytes(after.begin() + 32, after.end()), Bytes(32, 0));
    ASSERT_NE(table(), nullptr);
    EXPECT_EQ(table()->size, 32u);
    EXPECT_EQ(table_seed(), HashInput::derived(base, 1));
    EXPECT_EQ(console(), "");
    bool reclaim = false;
    // Looks the installed table up among the live pool blocks to check its allocation: 36 bytes
    // are the 4-byte size field plus the 32-byte seed. ACPI reclaim memory is a type that the
    // operating system preserves until it has taken what it needs.
    for (auto &p : fw.memory.live_pool())
        if (p.address == table()) reclaim = p.size == 36 && p.type == EfiACPIReclaimMemory;
    EXPECT_TRUE(reclaim);
}

// Covers the encoding of missing items, here the token and the time, next to an old table that is
// mixed in. The 40-byte file shows that the whole file is hashed and not just its first 32 bytes.
TEST_F(RandomSeedTest, HashChainVectorWithAbsentItemsAndAnOldTable) {
    Bytes old = pattern(16, 0x71), rng_bytes = pattern(32, 0x33), file = pattern(40, 0x01, 5);
    random_seed_table *old_table = install_old_table(old, 16);
    rng(rng_bytes);
    volume->add_file(SEED_FILE, file);
    // A clock that cannot be read does not stop the run; the time then counts as an absent item.
    fw.get_time_status = EFI_UNSUPPORTED;

    run();
    // 0x100 is the counter value the simulated firmware gives when a test sets none.
    HashInput in{old, rng_bytes, std::nullopt, file, 0x100, std::nullopt};
    Sha256 base = in.base();
    Bytes after = volume->contents(SEED_FILE);
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 32), HashInput::derived(base, 0));
    EXPECT_EQ(table_seed(), HashInput::derived(base, 1));
    // The old table was wiped, its size set to 0 and freed.
    auto freed = std::find_if(fw.memory.freed.begin(), fw.memory.freed.end(),
                              [&](const fakefw::FreedBlock &b) { return b.address == (UINT64)(uintptr_t)old_table; });
    ASSERT_NE(freed, fw.memory.freed.end());
    EXPECT_TRUE(freed->was_zero);
}

// The size field claims 4 GiB less one byte while the block holds 32. Using the field for hashing
// or wiping would run far past the block, so the table has to be passed over as a whole.
TEST_F(RandomSeedTest, AnOldTableWithAnUntrustedSizeCountsAsAbsent) {
    random_seed_table *old_table = install_old_table(pattern(32, 0x44), 0xFFFFFFFF);
    // The run installs its own table over this one without freeing it, so TearDown cannot reach
    // the block through table().
    keep.push_back(old_table);
    Bytes rng_bytes = pattern(32, 0x10), file = pattern(32, 0x20);
    rng(rng_bytes);
    volume->add_file(SEED_FILE, file);

    run();
    HashInput in{std::nullopt, rng_bytes, std::nullopt, file, 0x100, fw.time};
    EXPECT_EQ(table_seed(), HashInput::derived(in.base(), 1));
    // Neither wiped nor freed.
    EXPECT_EQ(old_table->size, 0xFFFFFFFFu);
    EXPECT_EQ(Bytes(old_table->seed, old_table->seed + 32), pattern(32, 0x44));
}

// Secure Boot is on and there is no RNG, so the table is the one thing that could count as a seed.
// A proper 32-byte table would let the run go on; this one has 32 bytes but claims 600, and the
// file must stay unopened.
TEST_F(RandomSeedTest, AnUntrustedOldTableDoesNotSeedTheRun) {
    install_old_table(pattern(32, 0x44), 600);  // stays installed; released with the table
    fw.set_secure_boot(true);
    volume->add_file(SEED_FILE, pattern(32, 0x20));
    run();
    EXPECT_FALSE(opened());
}

// How far a run gets. The first value means the entropy policy refused before the file was
// touched, the second that the run ended after opening the file but left its contents and the
// table alone.
enum Outcome {
    StopsBeforeOpen,
    StopsBeforeWriting,
    Completes
};

struct PolicyCase {
    const char *name;
    int old_table;  // 0: none, else its size
    bool rng;
    bool secure_boot;
    int token;  // -1 absent, -2 unreadable, else its size
    bool counter_fails;
    Outcome outcome;
    // Text the console must contain; nullptr demands an empty console.
    const char *message;
};

class RandomSeedPolicyTest : public RandomSeedTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(RandomSeedPolicyTest, SeededSecureBootTokenCounter) {
    const PolicyCase &c = GetParam();
    // The size field is honest here, so the cases test whether the amount of seed is enough, not
    // whether the table is well formed.
    random_seed_table *old_table = c.old_table ? install_old_table(pattern(c.old_table, 0x90), c.old_table) : nullptr;
    if (c.rng) rng(pattern(32, 0x10));
    fw.set_secure_boot(c.secure_boot);
    if (c.token >= 0) token(pattern(c.token, 0xC0));
    // The variable exists with a full 32-byte token, but reading it fails. This separates a read
    // error, which is reported, from an absent token, which is silent.
    if (c.token == -2) {
        token(pattern(32, 0xC0));
        fw.get_variable_faults[u"LoaderSystemToken"] = EFI_DEVICE_ERROR;
    }
    if (c.counter_fails) fw.monotonic_status = EFI_DEVICE_ERROR;
    Bytes file = pattern(48, 0x01);
    volume->add_file(SEED_FILE, file);

    run();
    EXPECT_EQ(opened(), c.outcome != StopsBeforeOpen);
    EXPECT_EQ(written(), c.outcome == Completes);
    // Pointers are compared, so this also serves the cases without an old table: old_table is then
    // null, and a run that stops must leave no table at all.
    EXPECT_EQ(table() != old_table, c.outcome == Completes);
    if (c.outcome != Completes) EXPECT_EQ(volume->contents(SEED_FILE), file);
    // Left in place for the next stage.
    if (old_table && c.outcome != Completes) EXPECT_EQ(old_table->size, (UINT32)c.old_table);
    if (c.message)
        EXPECT_NE(console().find(c.message), std::string::npos) << console();
    else
        EXPECT_EQ(console(), "");
    // However the run ended, no freed buffer kept the token.
    if (c.token > 0) EXPECT_EQ(freed_holding(pattern(c.token, 0xC0)), 0u);
}

// In these cases RNG data or an old table of 32 bytes lets the run go on, with or without Secure
// Boot. A 32-byte token alone is enough without Secure Boot, and then the counter must work too,
// because the token does not change between boots and the counter does. A 16-byte table or token
// is not enough by itself but does no harm beside RNG data.
INSTANTIATE_TEST_SUITE_P(
    Cases, RandomSeedPolicyTest,
    ::testing::Values(PolicyCase{"rng_under_secure_boot", 0, true, true, -1, false, Completes, nullptr},
                      PolicyCase{"no_entropy_under_secure_boot_whatever_the_token", 0, false, true, 32, false,
                                 StopsBeforeOpen, nullptr},
                      PolicyCase{"token_alone_without_secure_boot", 0, false, false, 32, false, Completes, nullptr},
                      PolicyCase{"nothing_without_secure_boot", 0, false, false, -1, false, StopsBeforeOpen, nullptr},
                      PolicyCase{"short_token_alone", 0, false, false, 16, false, StopsBeforeOpen, nullptr},
                      PolicyCase{"empty_token_alone", 0, false, false, 0, false, StopsBeforeOpen,
                                 "System token too short, ignoring."},
                      PolicyCase{"unreadable_token_alone", 0, false, false, -2, false, StopsBeforeOpen,
                                 "Failed to read LoaderSystemToken EFI variable: Device error"},
                      PolicyCase{"old_table_of_32_under_secure_boot", 32, false, true, -1, false, Completes, nullptr},
                      PolicyCase{"old_table_of_16_is_no_seed", 16, false, true, 32, false, StopsBeforeOpen, nullptr},
                      PolicyCase{"short_token_next_to_a_seed", 16, true, true, 16, false, Completes, nullptr},
                      PolicyCase{"token_alone_needs_the_counter", 0, false, false, 32, true, StopsBeforeWriting,
                                 "Failed to acquire UEFI monotonic counter: Device error"},
                      PolicyCase{"seeded_runs_without_the_counter", 0, true, true, -1, true, Completes, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The token is what carries this run. Without it the failed RNG would leave no entropy, and no
// table would be installed.
TEST_F(RandomSeedTest, AFailingRngWarnsInYellowAndTheRunGoesOn) {
    fw.install_rng().status = EFI_DEVICE_ERROR;
    token(pattern(32, 0xC0));
    volume->add_file(SEED_FILE, pattern(32, 0x01));
    run();
    EXPECT_NE(table(), nullptr);
    ASSERT_FALSE(fw.con_out.runs.empty());
    // Each console run carries the attribute it was printed with, so the colour is checked on the
    // piece holding the warning and not on the console as a whole.
    bool yellow = false;
    for (auto &r : fw.con_out.runs)
        if (fakefw::narrow(r.text).find("Failed to acquire RNG data, proceeding without: Device error") !=
            std::string::npos)
            yellow = r.attribute == 0x0E;
    EXPECT_TRUE(yellow) << console();
}

// The order matters if the power fails: the old bytes behind the seed are zeroed and flushed
// before the new seed is written and flushed in its turn.
TEST_F(RandomSeedTest, WritesTheTailThenTheSeedEachFlushed) {
    rng(pattern(32, 0x10));
    volume->add_file(SEED_FILE, pattern(100, 0x01));
    run();
    // A write is logged with its size, a seek or a flush with the file position. Opens and reads
    // are left out so that only the rewriting phase is compared.
    std::vector<std::pair<fakefw::FileOp::Kind, UINT64>> writes;
    for (auto &op : volume->ops)
        if (op.kind == fakefw::FileOp::Write || op.kind == fakefw::FileOp::Flush ||
            op.kind == fakefw::FileOp::SetPosition)
            writes.push_back({op.kind, op.kind == fakefw::FileOp::Write ? op.size : op.position});
    using K = fakefw::FileOp;
    // For the 100-byte file the tail is 100 - 32 = 68 bytes, so the first flush happens at
    // position 100. The next seek goes back to 0, and the second flush follows the 32 bytes of the
    // seed.
    std::vector<std::pair<fakefw::FileOp::Kind, UINT64>> expected = {
        {K::SetPosition, 0}, {K::SetPosition, 32}, {K::Write, 68}, {K::Flush, 32 + 68},
        {K::SetPosition, 0}, {K::Write, 32},       {K::Flush, 32}};
    EXPECT_EQ(writes, expected);
    Bytes after = volume->contents(SEED_FILE);
    EXPECT_EQ(after.size(), 100u);
    EXPECT_EQ(Bytes(after.begin() + 32, after.end()), Bytes(68, 0));
    // The seed kept for the next boot must not be the one handed to this one.
    EXPECT_NE(Bytes(after.begin(), after.begin() + 32), table_seed());
}

struct FileCase {
    const char *name;
    // Runs before the refresh, to put the file in place and arm the fault for one step.
    std::function<void(fakefw::FakeVolume &)> setup;
    const char *message;  // nullptr: silent
    // True when the run is expected to reach its end, which means a rewritten file and an
    // installed table.
    bool rewritten;
};

Bytes seed_file(size_t n) { return pattern(n, 0x61, 3); }

class RandomSeedFileTest : public RandomSeedTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(RandomSeedFileTest, FaultsAtEachStep) {
    const FileCase &c = GetParam();
    // Gives the run enough entropy, so that whatever stops it afterwards is the file.
    rng(pattern(32, 0x10));
    c.setup(*volume);
    Bytes before = volume->exists(SEED_FILE) ? volume->contents(SEED_FILE) : Bytes{};

    run();
    if (c.message)
        EXPECT_NE(console().find(c.message), std::string::npos) << console();
    else
        EXPECT_EQ(console(), "");
    // The table depends on the file: as long as the new seed has not been stored, no seed may be
    // handed on, or the next boot could start from the same file again.
    EXPECT_EQ(table() != nullptr, c.rewritten);
    // A short write may already have changed the file, so the contents are compared just for runs
    // that logged no write.
    if (!c.rewritten && !before.empty() && !written()) EXPECT_EQ(volume->contents(SEED_FILE), before);
    // The old contents never reach freed memory.
    if (!before.empty()) EXPECT_EQ(freed_holding(Bytes(before.begin(), before.begin() + 16)), 0u);
}

// The size limits are tested on both sides: 32 and 32768 bytes are accepted, 31 and 32769 refused.
// A missing file and a read-only volume end the run without a message, while the other failures
// are reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, RandomSeedFileTest,
    ::testing::Values(
        FileCase{"no_file", [](fakefw::FakeVolume &) {}, nullptr, false},
        FileCase{"read_only_volume",
                 [](fakefw::FakeVolume &v) {
                     v.add_file(SEED_FILE, seed_file(64));
                     v.read_only = true;
                 },
                 nullptr, false},
        FileCase{"open_fails",
                 [](fakefw::FakeVolume &v) {
                     v.add_file(SEED_FILE, seed_file(64));
                     v.faults(SEED_FILE).open = EFI_DEVICE_ERROR;
                 },
                 "Failed to open random seed file: Device error", false},
        FileCase{"info_fails",
                 [](fakefw::FakeVolume &v) {
                     v.add_file(SEED_FILE, seed_file(64));
                     v.faults(SEED_FILE).get_info = EFI_DEVICE_ERROR;
                 },
                 "Failed to get file info for random seed: Device error", false},
        FileCase{"directory", [](fakefw::FakeVolume &v) { v.add_dir(SEED_FILE); },
                 "Random seed file is a directory, not a file.", false},
        FileCase{"31_bytes", [](fakefw::FakeVolume &v) { v.add_file(SEED_FILE, seed_file(31)); },
                 "Random seed file is too short.", false},
        FileCase{"32769_bytes", [](fakefw::FakeVolume &v) { v.add_file(SEED_FILE, seed_file(32769)); },
                 "Random seed file is too large.", false},
        FileCase{"32_bytes", [](fakefw::FakeVolume &v) { v.add_file(SEED_FILE, seed_file(32)); }, nullptr, true},
        FileCase{"32768_bytes", [](fakefw::FakeVolume &v) { v.add_file(SEED_FILE, seed_file(32768)); }, nullptr, true},
        FileCase{"read_fails",
                 [](fakefw::FakeVolume &v) {
                     v.add_file(SEED_FILE, seed_file(64));
                     v.faults(SEED_FILE).read = EFI_DEVICE_ERROR;
                 },
                 "Failed to read random seed file: Device error", false},
        FileCase{"short_read",
                 [](fakefw::FakeVolume &v) {
                     v.add_file(SEED_FILE, seed_file(64));
                     // The read succeeds but delivers 40 of 64 bytes, so the fault shows in the
                     // returned count and not in the status.
                     v.faults(SEED_FILE).max_read = 40;
                 },
                 "Short read on random seed file.", false},
        FileCase{"seek_fails",
                 [](fakefw::FakeVolume &v) {
                     v.add_file(SEED_FILE, seed_file(64));
                     v.faults(SEED_FILE).set_position = EFI_DEVICE_ERROR;
                 },
                 "Failed to seek to beginning of random seed file: Device error", false},
        FileCase{"write_fails",
                 [](fakefw::FakeVolume &v) {
                     v.add_file(SEED_FILE, seed_file(64));
                     v.faults(SEED_FILE).write = EFI_DEVICE_ERROR;
                 },
                 "Failed to write random seed file: Device error", false},
        FileCase{"short_write",
                 [](fakefw::FakeVolume &v) {
                     v.add_file(SEED_FILE, seed_file(64));
                     // Here too the status is success. The first write is the 32-byte tail, of
                     // which 8 bytes get through.
                     v.faults(SEED_FILE).max_write = 8;
                 },
                 "Short write on random seed file.", false},
        FileCase{"flush_fails",
                 [](fakefw::FakeVolume &v) {
                     v.add_file(SEED_FILE, seed_file(64));
                     v.faults(SEED_FILE).flush = EFI_DEVICE_ERROR;
                 },
                 "Failed to flush random seed file: Device error", false}),
    [](const auto &info) { return std::string(info.param.name); });

// A failed read may have filled part of the buffer, so the wipe must not depend on its status. The
// odd file size of 4000 makes the buffer recognisable among the freed blocks.
TEST_F(RandomSeedTest, TheFileBufferIsWipedAfterAReadError) {
    rng(pattern(32, 0x10));
    volume->add_file(SEED_FILE, seed_file(4000));
    volume->faults(SEED_FILE).read = EFI_DEVICE_ERROR;
    run();
    auto buffer = std::find_if(fw.memory.freed.begin(), fw.memory.freed.end(),
                               [](const fakefw::FreedBlock &b) { return b.pool && b.size == 4000; });
    ASSERT_NE(buffer, fw.memory.freed.end());
    EXPECT_TRUE(buffer->was_zero);
}

// InstallConfigurationTable that refuses the seed table.
decltype(EFI_BOOT_SERVICES::InstallConfigurationTable) real_install = nullptr;
EFI_STATUS EFIAPI refuse_seed_table(const EFI_GUID *guid, void *table) {
    // Removing the entry, where table is NULL, and installing other tables still go to the real
    // function.
    if (memcmp(guid, &RANDOM_SEED_TABLE_GUID, sizeof(EFI_GUID)) == 0 && table) return EFI_OUT_OF_RESOURCES;
    return real_install(guid, table);
}

TEST_F(RandomSeedTest, ATableThatCouldNotBeInstalledIsWipedAndTheOldOneKept) {
    // This must come before the hook is set, since installing the old table goes through the same
    // service and would be refused.
    random_seed_table *old_table = install_old_table(pattern(32, 0x90), 32);
    rng(pattern(32, 0x10));
    volume->add_file(SEED_FILE, seed_file(32));
    // real_install has to be filled before the hook goes in, because the hook calls it for
    // everything it does not refuse.
    real_install = fw.bs->InstallConfigurationTable;
    fw.bs->InstallConfigurationTable = refuse_seed_table;
    run();
    fw.bs->InstallConfigurationTable = real_install;

    EXPECT_NE(console().find("Failed to install EFI table for random seed: Out of resources"), std::string::npos)
        << console();
    // The new table is the 36-byte block, 4 + 32. The old one has the same size, but it must still
    // be installed, which the checks on table() and its size field confirm below.
    auto uninstalled = std::find_if(fw.memory.freed.begin(), fw.memory.freed.end(),
                                    [](const fakefw::FreedBlock &b) { return b.pool && b.size == 36; });
    ASSERT_NE(uninstalled, fw.memory.freed.end());
    EXPECT_TRUE(uninstalled->was_zero);
    EXPECT_EQ(table(), old_table);
    EXPECT_EQ(old_table->size, 32u);
}

// Tests refresh_random_seed, which has to find the volume itself, starting from the device the
// image was loaded from. The volume of the base fixture stays unused; the seed file lies on a
// partition of a GPT disk.
class RefreshTest : public RandomSeedTest {
  protected:
    void SetUp() override {
        RandomSeedTest::SetUp();
        GptSpec spec;
        spec.partitions = {{ESP_PARTITION_TYPE_GUID, TEST_ESP_GUID, 40, 199}};
        disk.install(fw, spec, build_gpt_disk(spec));
        esp = disk.volumes[0];
        esp->add_file(SEED_FILE, seed_file(64));
        // Makes the partition the device of the loaded image, the starting point of the search.
        fw.loaded_image.DeviceHandle = disk.partitions[0];
        rng(pattern(32, 0x10));
    }
    void TearDown() override {
        // The refresh opens and closes this volume on its own, so the base fixture's check of its
        // own volume would miss a handle left open here.
        EXPECT_EQ(esp->open_handles(), 0u);
        RandomSeedTest::TearDown();
    }
    // Takes raw bytes instead of a 64-bit number so that a value of the wrong length can be set.
    void features(const Bytes &value) {
        fw.set_variable(u"LoaderFeatures", LOADER_VARIABLE_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, value);
    }
    GptTestDisk disk;
    fakefw::FakeVolume *esp = nullptr;
};

TEST_F(RefreshTest, FindsTheEspThroughTheGptAndRefreshesIt) {
    refresh_random_seed(&fw.loaded_image);
    EXPECT_NE(table(), nullptr);
    EXPECT_NE(esp->contents(SEED_FILE), seed_file(64));
}

TEST_F(RefreshTest, LoaderFeaturesBit6OfExactly8BytesSkipsTheRefresh) {
    struct {
        // The value is a little-endian 64-bit mask, so bit 6 lies in the first byte as 0x40. 0xBF
        // sets all the other bits of that byte, and the 4-byte value has the bit but not the
        // length.
        Bytes value;
        bool skipped;
    } cases[] = {
        {{0x40, 0, 0, 0, 0, 0, 0, 0}, true},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, true},
        {{0xBF, 0, 0, 0, 0, 0, 0, 0}, false},  // bit 6 clear
        {{0x40, 0, 0, 0}, false},              // 4 bytes
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.skipped);
        features(c.value);
        // The log is emptied for each case, so that anything found in it afterwards comes from
        // this refresh.
        esp->ops.clear();
        refresh_random_seed(&fw.loaded_image);
        bool touched = !esp->ops.empty();
        EXPECT_EQ(touched, !c.skipped);
        // Removes the table of this case; otherwise the next one would start with an old table as
        // an extra source.
        if (random_seed_table *t = table()) {
            BS->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, NULL);
            BS->FreePool(t);
        }
        // A refresh may have used up the queue. Assigning it anew gives each case the same 32
        // bytes, whether or not the last one was skipped.
        fw.rng->queue = pattern(32, 0x10);
    }
}

TEST_F(RefreshTest, NoDeviceHandleNothingHappens) {
    fw.loaded_image.DeviceHandle = nullptr;
    refresh_random_seed(&fw.loaded_image);
    EXPECT_TRUE(esp->ops.empty());
    EXPECT_EQ(table(), nullptr);
}

}  // namespace

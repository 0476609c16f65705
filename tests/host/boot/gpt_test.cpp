// Finding the ESP through a disk's GPT: the three header locations, the
// header checks, crafted entry sizes and the entry scan.
#include <functional>

#include "boot/part-discovery.h"
#include "fake-cpu.h"
#include "gpt-disk.h"
#include "stub-test.h"

namespace {

using fakefw::Bytes;

// Builds GPT disk images, spoils them in a chosen way and checks which partition partition_open
// reaches and which blocks it reads on the way. A table case lets `shape` edit the spec, builds
// the image, lets `damage` edit the bytes and only then installs the disk. The recorded reads
// serve as a trace: they tell which header was refused, and at which step, even where the same ESP
// opens in the end. The later tests look at the read size, a refused allocation and a path without
// a disk, and the last one calls gpt_find_partition directly on entries in memory.
constexpr EFI_GUID ESP_A = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
// The three GUIDs differ only in their last byte, so whatever tells the partitions apart by GUID
// has to compare all 16 bytes.
constexpr EFI_GUID ESP_B = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
constexpr EFI_GUID DATA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};

struct GptCase {
    const char *name;
    std::function<void(GptSpec &)> shape;
    std::function<void(Bytes &, const GptSpec &)> damage;
    int opened;                  // partition index whose volume opens, -1 none
    std::vector<EFI_LBA> reads;  // LBAs of every ReadBlocks, headers and entry arrays, in order
    UINT32 block_size = 512;
};

void no_shape(GptSpec &) {}
// 64 blocks of 4 KiB; the partitions of the 512-byte cases fit.
void four_k(GptSpec &s) {
    s.block_size = 4096;
    s.blocks = 64;
    s.partitions = {{TEST_DATA_TYPE_GUID, DATA, 10, 19}, {ESP_PARTITION_TYPE_GUID, ESP_A, 20, 39}};
}
void no_damage(Bytes &, const GptSpec &) {}

// A header change that keeps the CRC right, so that only the field is wrong.
std::function<void(Bytes &, const GptSpec &)> resealed(UINT64 lba, std::function<void(GptHeader *)> change) {
    // Captures by value, since the returned function runs long after the arguments of this call
    // are gone.
    return [lba, change](Bytes &disk, const GptSpec &) {
        change(gpt_header_at(disk, lba));
        // Must follow the change, because the CRC covers the changed bytes and its length is the
        // new HeaderSize. With 513 it runs one byte into the next block, which is still inside the
        // image.
        gpt_seal_header(disk.data() + lba * 512);
    };
}

// Clears only the header block; the primary entry array from LBA 2 on stays intact.
void zero_primary(Bytes &disk, const GptSpec &) { memset(disk.data() + 512, 0, 512); }

// The primary (CRC broken) records a backup at LBA 200; the last block holds
// nothing.
void backup_moved_to_200(Bytes &disk, const GptSpec &s) {
    UINT64 last = s.blocks - 1;
    // LBA 200 is free: the ESP ends at 199 and the backup entries start at 223. The copied header
    // still points to 223, so the entries need not move.
    memcpy(disk.data() + 200 * 512, disk.data() + last * 512, 512);
    memset(disk.data() + last * 512, 0, 512);
    gpt_header_at(disk, 200)->MyLBA = 200;
    // Needed because MyLBA has just changed and is covered by the CRC.
    gpt_seal_header(disk.data() + 200 * 512);
    // Not sealed again on purpose: the stale CRC is what makes the primary invalid, while its
    // AlternateLBA stays readable.
    gpt_header_at(disk, 1)->AlternateLBA = 200;
}

class GptTest : public StubTest, public ::testing::WithParamInterface<GptCase> {
  protected:
    FakeCpu fake_cpu;
};

TEST_P(GptTest, FindsTheEspOrNothing) {
    const GptCase &c = GetParam();
    GptSpec spec;
    // Set before `shape` runs, so that a case can shorten or replace the list. By default the ESP
    // is index 1.
    spec.partitions = {{TEST_DATA_TYPE_GUID, DATA, 40, 99}, {ESP_PARTITION_TYPE_GUID, ESP_A, 100, 199}};
    c.shape(spec);
    Bytes image = build_gpt_disk(spec);
    c.damage(image, spec);
    GptTestDisk disk;
    // Handles and volumes come from the spec, not from the image, so they exist however badly the
    // table is damaged. A failed open is therefore due to the GPT search.
    disk.install(fw, spec, image, c.block_size);

    // The image was loaded from the data partition; the ESP is found anyway.
    EFI_FILE *root = nullptr;
    EFI_STATUS err = partition_open(&ESP_PARTITION_TYPE_GUID, disk.partitions[0], &root);
    if (c.opened < 0) {
        EXPECT_NE(err, EFI_SUCCESS);
        EXPECT_EQ(root, nullptr);
    } else {
        ASSERT_EQ(err, EFI_SUCCESS);
        ASSERT_NE(root, nullptr);
        // Shows that the root belongs to the expected volume and that nothing else was left open
        // on it.
        EXPECT_EQ(disk.volumes[c.opened]->open_handles(), 1u);
        root->Close(root);
    }
    std::vector<EFI_LBA> reads;
    for (auto &read : disk.disk->reads) reads.push_back(read.first);
    // The order counts too: the list shows where the search went next and that it stopped after a
    // success.
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(console(), "");  // the search is silent
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GptTest,
    ::testing::Values(
        GptCase{"primary", no_shape, no_damage, 1, {1, 2}},
        // Zeroed: no AlternateLBA was recorded, so the last block is next.
        GptCase{"zeroed_primary_backup_at_the_last_block", no_shape, zero_primary, 1, {1, 255, 223}},
        GptCase{"bad_primary_crc_recorded_alternate", no_shape,
                [](Bytes &disk, const GptSpec &) { gpt_header_at(disk, 1)->HeaderCRC32 ^= 1; }, 1, {1, 255, 223}},
        GptCase{"backup_at_the_recorded_alternate", no_shape, backup_moved_to_200, 1, {1, 200, 223}},
        GptCase{"both_headers_bad", no_shape,
                [](Bytes &disk, const GptSpec &s) {
                    zero_primary(disk, s);
                    memset(disk.data() + (s.blocks - 1) * 512, 0, 512);
                },
                -1,
                {1, 255}},
        // A valid table without an ESP ends the search at once.
        GptCase{"no_esp", [](GptSpec &s) { s.partitions.resize(1); }, no_damage, -1, {1, 2}},
        GptCase{"wrong_revision", no_shape, resealed(1, [](GptHeader *h) { h->Revision = 0x00010001; }), 1, {1, 255, 223}},
        GptCase{"my_lba_wrong", no_shape, resealed(1, [](GptHeader *h) { h->MyLBA = 2; }), 1, {1, 255, 223}},
        GptCase{"header_size_91", no_shape, resealed(1, [](GptHeader *h) { h->HeaderSize = 91; }), 1, {1, 255, 223}},
        GptCase{"header_size_513", no_shape, resealed(1, [](GptHeader *h) { h->HeaderSize = 513; }), 1, {1, 255, 223}},
        GptCase{"no_entries", no_shape, resealed(1, [](GptHeader *h) { h->NumberOfPartitionEntries = 0; }), 1,
                {1, 255, 223}},
        GptCase{"1025_entries", no_shape, resealed(1, [](GptHeader *h) { h->NumberOfPartitionEntries = 1025; }), 1,
                {1, 255, 223}},
        GptCase{"entry_size_not_a_multiple_of_128", no_shape,
                resealed(1, [](GptHeader *h) { h->SizeOfPartitionEntry = 192; }), 1, {1, 255, 223}},
        // Crafted sizes: a 2 TiB array (and a product that wraps in 32
        // bits) make the header invalid instead of halting the boot.
        GptCase{"entry_size_2_gib", no_shape,
                resealed(1,
                         [](GptHeader *h) {
                             h->SizeOfPartitionEntry = 0x80000000;
                             h->NumberOfPartitionEntries = 1024;
                         }),
                1,
                {1, 255, 223}},
        GptCase{"entry_size_4224", no_shape, resealed(1, [](GptHeader *h) { h->SizeOfPartitionEntry = 4224; }), 1,
                {1, 255, 223}},
        GptCase{"entry_size_4096_is_accepted",
                [](GptSpec &s) {
                    s.entry_size = 4096;
                    s.n_entries = 4;
                },
                no_damage, 1, {1, 2}},
        GptCase{"entry_array_crc_wrong", no_shape, resealed(1, [](GptHeader *h) { h->PartitionEntryArrayCRC32 ^= 1; }),
                1, {1, 2, 255, 223}},
        // An ESP entry that ends before it starts is skipped.
        GptCase{"backwards_esp_skipped",
                [](GptSpec &s) {
                    s.partitions = {{TEST_DATA_TYPE_GUID, DATA, 40, 99},
                                    {ESP_PARTITION_TYPE_GUID, ESP_B, 150, 120},
                                    {ESP_PARTITION_TYPE_GUID, ESP_A, 100, 199}};
                },
                no_damage, 2, {1, 2}},
        // 4 KiB logical blocks: the header is read as its whole block, the
        // 16 KiB array as four blocks.
        GptCase{"4k_blocks", four_k, no_damage, 1, {1, 2}, 4096},
        GptCase{"4k_blocks_backup", four_k,
                [](Bytes &disk, const GptSpec &) { memset(disk.data() + 4096, 0, 4096); }, 1, {1, 63, 59}, 4096},
        // An array of 5 entries is one 4 KiB block (640 bytes and padding).
        GptCase{"4k_blocks_five_entries",
                [](GptSpec &s) {
                    four_k(s);
                    s.n_entries = 5;
                },
                no_damage, 1, {1, 2}, 4096}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(GptTest, FiveEntriesReadAs1024BytesCrcOver640) {
    GptSpec spec;
    // Five entries of 128 bytes are 640 bytes, read as two whole blocks. The CRC must stop at 640,
    // because the remaining 384 bytes are filler.
    spec.n_entries = 5;
    spec.partitions = {{ESP_PARTITION_TYPE_GUID, ESP_A, 100, 199}};
    GptTestDisk disk;
    disk.install(fw, spec, build_gpt_disk(spec));

    EFI_FILE *root = nullptr;
    ASSERT_EQ(partition_open(&ESP_PARTITION_TYPE_GUID, disk.partitions[0], &root), EFI_SUCCESS);
    root->Close(root);
    // A CRC mismatch would send the search on to the backup and add reads, so exactly two reads
    // prove that the primary was accepted.
    ASSERT_EQ(disk.disk->reads.size(), 2u);
    EXPECT_EQ(disk.disk->reads[1], (std::pair<EFI_LBA, UINTN>{2, 1024}));
}

TEST_F(GptTest, NoMemoryForTheEntryArrayTriesTheNextLocation) {
    GptSpec spec;
    spec.partitions = {{ESP_PARTITION_TYPE_GUID, ESP_A, 100, 199}};
    GptTestDisk disk;
    disk.install(fw, spec, build_gpt_disk(spec));
    // The primary's array is 16 KiB = 4 pages; refuse that once.
    int refusals = 0;
    fw.memory.fault = [&](const fakefw::AllocationRequest &r) -> EFI_STATUS {
        // `size` counts pages here because pool requests are ruled out first. The counter comes
        // last in the condition, so it rises only for requests of four pages.
        if (!r.pool && r.size == 4 && refusals++ == 0) return EFI_OUT_OF_RESOURCES;
        return EFI_SUCCESS;
    };

    EFI_FILE *root = nullptr;
    ASSERT_EQ(partition_open(&ESP_PARTITION_TYPE_GUID, disk.partitions[0], &root), EFI_SUCCESS);
    root->Close(root);
    // The hook refers to the local `refusals`, so it is removed before that variable goes away.
    fw.memory.fault = nullptr;
    // One request refused for the primary's array and one granted for the backup's.
    EXPECT_EQ(refusals, 2);
}

TEST_F(GptTest, APathWithoutHardDriveNodeFindsNothing) {
    EFI_HANDLE network = fw.add_device_handle(fakefw::DevicePath().pci(3, 0).vendor_hardware(DATA));
    EFI_FILE *root = nullptr;
    EXPECT_NE(partition_open(&ESP_PARTITION_TYPE_GUID, network, &root), EFI_SUCCESS);
    EXPECT_EQ(root, nullptr);
}

TEST_F(GptTest, EntryScanBuildsTheHardDriveNode) {
    GptPartitionEntry entries[3] = {
        {TEST_DATA_TYPE_GUID, {}, 10, 20},
        {ESP_PARTITION_TYPE_GUID, {}, 30, 29},  // ends before it starts
        {ESP_PARTITION_TYPE_GUID, {}, 2048, 206847},
    };
    memcpy(entries[2].UniquePartitionGUID, &ESP_A, 16);
    HARDDRIVE_DEVICE_PATH node;
    // Scans the array directly, without a disk, headers or CRCs.
    ASSERT_EQ(gpt_find_partition(entries, 3, sizeof(GptPartitionEntry), &ESP_PARTITION_TYPE_GUID, &node), EFI_SUCCESS);
    EXPECT_EQ(node.Header.Type, MEDIA_DEVICE_PATH);
    EXPECT_EQ(node.Header.SubType, MEDIA_HARDDRIVE_DP);
    EXPECT_EQ(device_path_node_length(&node.Header), 42);
    // Partition numbers start at 1 and count skipped entries, so index 2 becomes 3.
    EXPECT_EQ(node.PartitionNumber, 3u);
    EXPECT_EQ(node.PartitionStart, 2048u);
    // The last LBA is inclusive: 206847 - 2048 + 1 = 204800.
    EXPECT_EQ(node.PartitionSize, 204800u);
    EXPECT_EQ(memcmp(node.Signature, &ESP_A, 16), 0);
    EXPECT_EQ(node.MBRType, 2);
    EXPECT_EQ(node.SignatureType, 2);
    // A count of 2 leaves out the good entry. The only ESP left runs from 30 to 29, so there is
    // nothing to find.
    EXPECT_EQ(gpt_find_partition(entries, 2, sizeof(GptPartitionEntry), &ESP_PARTITION_TYPE_GUID, &node),
              EFI_NOT_FOUND);
}

}  // namespace

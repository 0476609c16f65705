// GPT disk images for host tests, written the way partitioning tools write
// them (primary header at LBA 1, entries from LBA 2, backup entries and
// header at the end), with knobs to damage them; and the set-up of a disk
// whose ESP is a volume of the simulated firmware.
#pragma once

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "boot/part-discovery.h"
#include "boot/util.h"
#include "fakefw/fakefw.h"

struct GptPartitionSpec {
    EFI_GUID type = ESP_PARTITION_TYPE_GUID;
    EFI_GUID unique;
    UINT64 first_lba, last_lba;
};

struct GptSpec {
    UINT64 blocks = 256;  // of block_size bytes
    UINT32 block_size = 512;
    UINT32 n_entries = 128;
    UINT32 entry_size = 128;
    std::vector<GptPartitionSpec> partitions;
};

inline UINT32 gpt_crc32(const void *data, size_t size) {
    UINT32 crc = 0;
    EXPECT_EQ(BS->CalculateCrc32(data, size, &crc), EFI_SUCCESS);
    return crc;
}

// Sets a header's CRC over its HeaderSize bytes.
inline void gpt_seal_header(UINT8 *block) {
    GptHeader *h = reinterpret_cast<GptHeader *>(block);
    h->HeaderCRC32 = 0;
    h->HeaderCRC32 = gpt_crc32(block, h->HeaderSize);
}

inline GptHeader *gpt_header_at(fakefw::Bytes &disk, UINT64 lba, UINT32 block_size = 512) {
    return reinterpret_cast<GptHeader *>(disk.data() + lba * block_size);
}

// The whole disk image; entry bytes past the described partitions are
// zeros, and the padding after the entry array in its last block is 0xEE, so
// that a CRC over the rounded-up read would not match.
inline fakefw::Bytes build_gpt_disk(const GptSpec &spec) {
    const size_t block = spec.block_size;
    fakefw::Bytes disk(spec.blocks * block, 0);
    size_t array_size = (size_t)spec.n_entries * spec.entry_size;
    size_t array_blocks = (array_size + block - 1) / block;
    fakefw::Bytes array(array_blocks * block, 0xEE);
    memset(array.data(), 0, array_size);
    for (size_t i = 0; i < spec.partitions.size(); i++) {
        GptPartitionEntry e = {spec.partitions[i].type, {}, spec.partitions[i].first_lba, spec.partitions[i].last_lba};
        memcpy(e.UniquePartitionGUID, &spec.partitions[i].unique, 16);
        memcpy(array.data() + i * spec.entry_size, &e, sizeof e);
    }
    UINT32 array_crc = gpt_crc32(array.data(), array_size);

    auto write_header = [&](UINT64 my_lba, UINT64 alternate, UINT64 entries_lba) {
        memcpy(disk.data() + entries_lba * block, array.data(), array.size());
        GptHeader h = {};
        memcpy(h.Signature, "EFI PART", 8);
        h.Revision = GPT_HEADER_REVISION;
        h.HeaderSize = sizeof(GptHeader);
        h.MyLBA = my_lba;
        h.AlternateLBA = alternate;
        h.FirstUsableLBA = 2 + array_blocks;
        h.LastUsableLBA = spec.blocks - 2 - array_blocks;
        h.PartitionEntryLBA = entries_lba;
        h.NumberOfPartitionEntries = spec.n_entries;
        h.SizeOfPartitionEntry = spec.entry_size;
        h.PartitionEntryArrayCRC32 = array_crc;
        memcpy(disk.data() + my_lba * block, &h, sizeof h);
        gpt_seal_header(disk.data() + my_lba * block);
    };
    UINT64 last = spec.blocks - 1;
    write_header(1, last, 2);
    write_header(last, 1, last - array_blocks);
    return disk;
}

inline constexpr EFI_GUID TEST_ESP_GUID = {
    0x3f5c2a91, 0x7d4e, 0x4b86, {0xa1, 0xc0, 0x9e, 0x8d, 0x7b, 0x6a, 0x5f, 0x43}};
inline constexpr EFI_GUID TEST_DATA_TYPE_GUID = {
    0x0fc63daf, 0x8483, 0x4772, {0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4}};

// A disk at PCI 1.0 and, for each partition of `spec` whose handle the test
// wants, a partition handle (its device path with the hard-drive node, block
// I/O of a logical partition) carrying a volume.
struct GptTestDisk {
    fakefw::FakeDisk *disk = nullptr;
    std::vector<fakefw::FakeVolume *> volumes;
    std::vector<EFI_HANDLE> partitions;

    void install(fakefw::FakeFirmware &fw, const GptSpec &spec, const fakefw::Bytes &image, UINT32 block_size = 512) {
        fakefw::DevicePath disk_path = fakefw::DevicePath().pci(1, 0);
        disk = &fw.add_disk(disk_path, image, block_size);
        for (size_t i = 0; i < spec.partitions.size(); i++) {
            const GptPartitionSpec &p = spec.partitions[i];
            fakefw::DevicePath path = fakefw::DevicePath().pci(1, 0).hard_drive(
                (UINT32)i + 1, p.first_lba, p.last_lba >= p.first_lba ? p.last_lba - p.first_lba + 1 : 0, p.unique);
            fakefw::FakeDisk &part = fw.add_disk(path, fakefw::Bytes(512, 0), 512, true);
            volumes.push_back(&fw.add_volume_on(part.handle));
            partitions.push_back(part.handle);
        }
    }
};

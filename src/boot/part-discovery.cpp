// The GPT partition an image was loaded from, and a partition of a given type
// found through the disk's GPT.
#include "boot/part-discovery.h"

#include "boot/device-path-util.h"
#include "boot/efi-string.h"
#include "boot/file-util.h"
#include "boot/log.h"
#include "boot/util.h"

// Built byte by byte, so p needs no alignment. The casts come before the shifts because a top byte
// of 0x80 or more would overflow a signed int.
static uint32_t read_le32(const UINT8 *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint16_t read_le16(const UINT8 *p) { return (uint16_t)(p[0] | p[1] << 8); }

CHAR16 *partition_uuid_from_device(EFI_HANDLE device) {
    if (!device) return NULL;

    EFI_DEVICE_PATH_PROTOCOL *path = NULL;
    if (handle_protocol(device, &path) != EFI_SUCCESS || !path) return NULL;

    // Only the end of the entire path ends the walk; end-of-instance nodes
    // are stepped over like any other. A node too short for its header ends
    // it too, as does a hard-drive node too short to hold its signature.
    for (const EFI_DEVICE_PATH_PROTOCOL *node = path; node && !device_path_is_end(node);
         node = device_path_next_node(node)) {
        if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_HARDDRIVE_DP) continue;
        // The cast below reads the whole structure, so a shorter node is passed over and the walk
        // goes on to the next one.
        if (device_path_node_length(node) < sizeof(HARDDRIVE_DEVICE_PATH)) continue;

        const HARDDRIVE_DEVICE_PATH *hd = (const HARDDRIVE_DEVICE_PATH *)node;
        // An MBR disk signature is no GUID; such a node is skipped, and a later one may still
        // match.
        if (hd->SignatureType != SIGNATURE_TYPE_GUID) continue;

        // The signature is an EFI_GUID in its mixed-endian byte layout.
        const UINT8 *g = hd->Signature;
        // The first three fields are little-endian, the last eight bytes stand in order: 28 73 2A
        // C1 1F F8 D2 11 BA 4B 00 A0 C9 3E C9 3B prints as C12A7328-F81F-11D2-BA4B-00A0C93EC93B.
        return xprintf16("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", read_le32(g), read_le16(g + 4),
                         read_le16(g + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    }
    return NULL;
}

static bool guid_equal(const EFI_GUID *a, const EFI_GUID *b) { return __builtin_memcmp(a, b, sizeof(EFI_GUID)) == 0; }

bool verify_gpt(GptHeader *h, EFI_LBA lba) {
    stub_assert(h);

    if (__builtin_memcmp(h->Signature, "EFI PART", sizeof(h->Signature)) != 0) return false;
    // This must come before the checksum, which reads HeaderSize bytes from a buffer of only 512.
    if (h->HeaderSize < sizeof(GptHeader) || h->HeaderSize > GPT_HEADER_READ_SIZE) return false;
    if (h->Revision != GPT_HEADER_REVISION) return false;

    // The checksum is defined over the header with its own field zero. The stored value is put
    // back before the result is looked at, so the header is unchanged on failure too.
    UINT32 stored = h->HeaderCRC32, crc = 0;
    h->HeaderCRC32 = 0;
    EFI_STATUS err = BS->CalculateCrc32(h, h->HeaderSize, &crc);
    h->HeaderCRC32 = stored;
    if (err != EFI_SUCCESS || crc != stored) return false;

    // A header records its own block; one that is intact but was written for another place is
    // refused.
    if (h->MyLBA != lba) return false;
    // The smallest size that passes is 128, which meets the 48-byte minimum that
    // gpt_find_partition asserts.
    if (h->SizeOfPartitionEntry == 0 || h->SizeOfPartitionEntry % 128 != 0 ||
        h->SizeOfPartitionEntry > GPT_ENTRY_SIZE_MAX)
        return false;
    // With both limits the array is at most 1024 * 4096 bytes, 4 MiB.
    return h->NumberOfPartitionEntries >= 1 && h->NumberOfPartitionEntries <= GPT_ENTRIES_MAX;
}

EFI_STATUS gpt_find_partition(const void *entries, UINT32 n_entries, UINT32 entry_size, const EFI_GUID *type,
                              HARDDRIVE_DEVICE_PATH *ret_node) {
    stub_assert(entries || n_entries == 0);
    stub_assert(entry_size >= sizeof(GptPartitionEntry));
    stub_assert(type);
    stub_assert(ret_node);

    for (UINT32 i = 0; i < n_entries; i++) {
        GptPartitionEntry entry;
        // Entries are entry_size apart, but only the 48 known bytes are copied. The index is
        // widened before the multiplication.
        __builtin_memcpy(&entry, (const UINT8 *)entries + (size_t)i * entry_size, sizeof(entry));
        // The range test also keeps the block count below from wrapping.
        if (!guid_equal(&entry.PartitionTypeGUID, type) || entry.EndingLBA < entry.StartingLBA) continue;

        // Built in a local, so ret_node is left untouched unless a partition was found.
        HARDDRIVE_DEVICE_PATH node = {};
        node.Header.Type = MEDIA_DEVICE_PATH;
        node.Header.SubType = MEDIA_HARDDRIVE_DP;
        device_path_set_node_length(&node.Header, sizeof(node));
        // Unused slots count as well: a match at index 2 is partition 3 even if index 1 is empty.
        node.PartitionNumber = i + 1;
        node.PartitionStart = entry.StartingLBA;
        // EndingLBA is inclusive: blocks 2048 to 4095 make 2048 blocks.
        node.PartitionSize = entry.EndingLBA - entry.StartingLBA + 1;
        __builtin_memcpy(node.Signature, entry.UniquePartitionGUID, sizeof(node.Signature));
        node.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
        node.SignatureType = SIGNATURE_TYPE_GUID;
        *ret_node = node;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS try_gpt(EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba, const EFI_GUID *type, EFI_LBA *ret_alternate_lba,
                   HARDDRIVE_DEVICE_PATH *ret_node) {
    stub_assert(block_io);
    stub_assert(ret_node);

    // Block I/O reads whole blocks only: the header is the first bytes of
    // its block, and the entry array is read in whole blocks too. A medium
    // whose blocks cannot hold a header has no GPT.
    EFI_BLOCK_IO_MEDIA *media = block_io->Media;
    UINT32 block_size = media->BlockSize;
    if (block_size < GPT_HEADER_READ_SIZE || block_size > GPT_BLOCK_SIZE_MAX) return EFI_UNSUPPORTED;

    Pages header_pages = {}, entry_pages = {};
    GptHeader *h = NULL;
    UINT64 array_size, read_size;

    EFI_STATUS err = allocate_aligned_pages(AllocateMaxAddress, EfiLoaderData, EFI_SIZE_TO_PAGES(block_size),
                                            media->IoAlign, UINT64_MAX, &header_pages);
    if (err != EFI_SUCCESS) return err;
    h = (GptHeader *)PHYSICAL_ADDRESS_TO_POINTER(header_pages.addr);

    err = block_io->ReadBlocks(block_io, media->MediaId, lba, block_size, h);
    if (err != EFI_SUCCESS) goto finish;
    if (ret_alternate_lba) *ret_alternate_lba = h->AlternateLBA;

    if (!verify_gpt(h, lba)) {
        err = EFI_VOLUME_CORRUPTED;
        goto finish;
    }

    // At most 1024 entries of 4 KiB: 64 bits cannot wrap, and the pages come
    // back as a status, since the header alone decides their number.
    array_size = (UINT64)h->NumberOfPartitionEntries * h->SizeOfPartitionEntry;
    read_size = (array_size + block_size - 1) / block_size * block_size;
    err = allocate_aligned_pages(AllocateMaxAddress, EfiLoaderData, EFI_SIZE_TO_PAGES(read_size), media->IoAlign,
                                 UINT64_MAX, &entry_pages);
    if (err != EFI_SUCCESS) goto finish;

    err = block_io->ReadBlocks(block_io, media->MediaId, h->PartitionEntryLBA, read_size,
                               PHYSICAL_ADDRESS_TO_POINTER(entry_pages.addr));
    if (err != EFI_SUCCESS) goto finish;

    {
        UINT32 crc = 0;
        if (BS->CalculateCrc32(PHYSICAL_ADDRESS_TO_POINTER(entry_pages.addr), array_size, &crc) != EFI_SUCCESS ||
            crc != h->PartitionEntryArrayCRC32) {
            err = EFI_CRC_ERROR;
            goto finish;
        }
    }

    err = gpt_find_partition(PHYSICAL_ADDRESS_TO_POINTER(entry_pages.addr), h->NumberOfPartitionEntries,
                             h->SizeOfPartitionEntry, type, ret_node);

finish:
    free_pages(&entry_pages);
    free_pages(&header_pages);
    return err;
}

// The node of the disk's partition of `type`: the primary header, then the
// backup its AlternateLBA records, then the last block. A valid table
// without such a partition ends the search.
static EFI_STATUS find_partition_node(EFI_BLOCK_IO_PROTOCOL *block_io, const EFI_GUID *type,
                                      HARDDRIVE_DEVICE_PATH *ret_node) {
    EFI_LBA alternate = 0;
    EFI_STATUS err = try_gpt(block_io, 1, type, &alternate, ret_node);
    if (err == EFI_SUCCESS || err == EFI_NOT_FOUND) return err;

    // Still 0 if the primary block could not be read. A header that was read but failed its checks
    // has set it, so the backup it names gets a try.
    if (alternate != 0) {
        err = try_gpt(block_io, alternate, type, NULL, ret_node);
        if (err == EFI_SUCCESS || err == EFI_NOT_FOUND) return err;
    }

    EFI_LBA last = block_io->Media->LastBlock;
    // That block has just been tried, so its error stands.
    if (last == alternate) return err;
    return try_gpt(block_io, last, type, NULL, ret_node);
}

// Goes from the device's path to the disk's block device, searches the GPT there, and then turns
// the node found back into a path that leads to the partition's handle.
EFI_STATUS partition_open(const EFI_GUID *type, EFI_HANDLE device, EFI_FILE **ret_root) {
    stub_assert(type);
    stub_assert(ret_root);

    EFI_DEVICE_PATH_PROTOCOL *path = NULL;
    EFI_STATUS err = handle_protocol(device, &path);
    if (err != EFI_SUCCESS) return err;
    if (!path) return EFI_NOT_FOUND;

    // The last hard-drive node; only the end of the entire path ends the walk.
    const EFI_DEVICE_PATH_PROTOCOL *hd = NULL, *node = path;
    for (; node && !device_path_is_end(node); node = device_path_next_node(node))
        if (node->Type == MEDIA_DEVICE_PATH && node->SubType == MEDIA_HARDDRIVE_DP) hd = node;
    // A walk that ran out of nodes before the end marker means a malformed path, even if a
    // hard-drive node was seen. hd points into path and is needed again below.
    if (!node || !hd) return EFI_NOT_FOUND;

    EFI_DEVICE_PATH_PROTOCOL *disk_path = device_path_replace_node(path, hd, NULL);
    // LocateDevicePath moves the pointer it is given past the part it matched, so disk_path is
    // kept apart for FreePool.
    EFI_DEVICE_PATH_PROTOCOL *remaining = disk_path;
    EFI_HANDLE disk = NULL;
    err = BS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &disk);
    BS->FreePool(disk_path);
    if (err != EFI_SUCCESS) return err;

    (void)BS->ConnectController(disk, NULL, NULL, true);

    EFI_BLOCK_IO_PROTOCOL *block_io = NULL;
    err = handle_protocol(disk, &block_io);
    if (err != EFI_SUCCESS) return err;
    if (!block_io || !block_io->Media) return EFI_NOT_FOUND;
    // The GPT belongs to the whole disk, so a partition's own block device will not do. With a
    // last block of 0 or 1 there is no room for a header at block 1 and a backup behind it.
    if (block_io->Media->LogicalPartition || !block_io->Media->MediaPresent || block_io->Media->LastBlock <= 1)
        return EFI_NOT_FOUND;

    HARDDRIVE_DEVICE_PATH partition;
    err = find_partition_node(block_io, type, &partition);
    if (err != EFI_SUCCESS) return err;

    // The same path with the new node in place of the old one, so the partition is looked up on
    // the same disk.
    EFI_DEVICE_PATH_PROTOCOL *partition_path = device_path_replace_node(path, hd, &partition.Header);
    remaining = partition_path;
    EFI_HANDLE partition_handle = NULL;
    err = BS->LocateDevicePath(&EFI_BLOCK_IO_PROTOCOL_GUID, &remaining, &partition_handle);
    BS->FreePool(partition_path);
    if (err != EFI_SUCCESS) return err;

    return open_volume(partition_handle, ret_root);
}

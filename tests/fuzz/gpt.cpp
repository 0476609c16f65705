// The unified image stub's GPT search: partition_open from a partition handle
// of a disk whose blocks come from the input, through the three header
// locations to the ESP's device path.
//
// Input: a flags byte (bit 0: 4096-byte logical blocks, else 512; bits 1-2:
// IoAlign 0, 2, 512 or 4096; bit 3: the disk's block I/O is a logical
// partition; bit 4: no medium), the disk's LastBlock (u16), then fragments
// {LBA u16, length u16, bytes} written over a disk of zeros.
//
// The fake block device answers like firmware (a read past the medium or
// into a misaligned buffer fails), except that a read of anything but whole
// blocks stops the run: firmware refuses such reads, and a search that
// issues one never finds a partition on that disk.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <vector>

#include "boot/part-discovery.h"
#include "boot/util.h"
#include "efi/protocol/block-io.h"
#include "efi/protocol/device-path.h"
#include "tests/fuzz/firmware-shim.h"

namespace {

constexpr size_t DISK_BYTES_MAX = 1u << 20;

struct Fake {
    std::vector<uint8_t> disk;
    EFI_BLOCK_IO_MEDIA media;
    EFI_BLOCK_IO_PROTOCOL block_io;
    std::map<uintptr_t, UINTN> pages;  // live page allocations
    std::vector<uint8_t> device_path;
    bool found;
    HARDDRIVE_DEVICE_PATH node;
} fake;

int disk_handle, partition_handle, esp_handle;

EFI_STATUS EFIAPI read_blocks(EFI_BLOCK_IO_PROTOCOL *, UINT32 media_id, EFI_LBA lba, UINTN size, void *buffer) {
    if (!buffer) return EFI_INVALID_PARAMETER;
    if (!fake.media.MediaPresent) return EFI_NO_MEDIA;
    if (media_id != fake.media.MediaId) return EFI_MEDIA_CHANGED;
    if (size % fake.media.BlockSize) abort();
    if (size == 0) return EFI_SUCCESS;
    UINT64 blocks = size / fake.media.BlockSize;
    if (lba > fake.media.LastBlock || blocks - 1 > fake.media.LastBlock - lba) return EFI_INVALID_PARAMETER;
    if (fake.media.IoAlign > 1 && (uintptr_t)buffer % fake.media.IoAlign) return EFI_INVALID_PARAMETER;
    memcpy(buffer, fake.disk.data() + lba * fake.media.BlockSize, size);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN n, EFI_PHYSICAL_ADDRESS *address) {
    if (n == 0 || n > 1024) return EFI_OUT_OF_RESOURCES;
    void *p = aligned_alloc(EFI_PAGE_SIZE, n * EFI_PAGE_SIZE);
    if (!p) return EFI_OUT_OF_RESOURCES;
    memset(p, 0xAF, n * EFI_PAGE_SIZE);
    fake.pages[(uintptr_t)p] = n;
    *address = (uintptr_t)p;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS address, UINTN n) {
    auto it = fake.pages.find((uintptr_t)address);
    if (it == fake.pages.end() || it->second != n) abort();  // firmware would free what is not the caller's
    free((void *)(uintptr_t)address);
    fake.pages.erase(it);
    return EFI_SUCCESS;
}

UINT32 crc32(const void *data, size_t size) {
    const uint8_t *p = (const uint8_t *)data;
    UINT32 crc = 0xFFFFFFFF;
    for (size_t i = 0; i < size; i++) {
        crc ^= p[i];
        for (int b = 0; b < 8; b++) crc = crc >> 1 ^ (0xEDB88320 & -(crc & 1));
    }
    return ~crc;
}

EFI_STATUS EFIAPI calculate_crc32(const void *data, UINTN size, UINT32 *crc) {
    if (!data || !crc || size == 0) return EFI_INVALID_PARAMETER;
    *crc = crc32(data, size);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
    *interface = nullptr;
    if (handle == &partition_handle && !memcmp(guid, &EFI_DEVICE_PATH_PROTOCOL_GUID, sizeof(EFI_GUID)))
        *interface = fake.device_path.data();
    else if (handle == &disk_handle && !memcmp(guid, &EFI_BLOCK_IO_PROTOCOL_GUID, sizeof(EFI_GUID)))
        *interface = &fake.block_io;
    return *interface ? EFI_SUCCESS : EFI_UNSUPPORTED;  // the ESP has no file system here
}

// The disk is the path without a hard-drive node; the ESP's path is the disk
// node and the hard-drive node the search built.
EFI_STATUS EFIAPI locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
    if (memcmp(guid, &EFI_BLOCK_IO_PROTOCOL_GUID, sizeof(EFI_GUID)) != 0) return EFI_NOT_FOUND;
    const uint8_t *p = (const uint8_t *)*path;
    if (memcmp(p, fake.device_path.data(), 6) != 0) abort();
    const EFI_DEVICE_PATH_PROTOCOL *next = (const EFI_DEVICE_PATH_PROTOCOL *)(p + 6);
    if (device_path_is_end(next)) {
        *path = (EFI_DEVICE_PATH_PROTOCOL *)next;
        *device = &disk_handle;
        return EFI_SUCCESS;
    }
    if (next->Type != MEDIA_DEVICE_PATH || next->SubType != MEDIA_HARDDRIVE_DP ||
        device_path_node_length(next) != sizeof(HARDDRIVE_DEVICE_PATH) ||
        !device_path_is_end((const EFI_DEVICE_PATH_PROTOCOL *)(p + 6 + sizeof(HARDDRIVE_DEVICE_PATH))))
        abort();
    memcpy(&fake.node, next, sizeof(fake.node));
    fake.found = true;
    *path = (EFI_DEVICE_PATH_PROTOCOL *)(p + 6 + sizeof(HARDDRIVE_DEVICE_PATH));
    *device = &esp_handle;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI connect_controller(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
    return EFI_SUCCESS;
}

// A PCI node, the hard-drive node of the partition the image came from, the end.
std::vector<uint8_t> loaded_from_path() {
    std::vector<uint8_t> path = {HARDWARE_DEVICE_PATH, 1, 6, 0, 0, 2};
    HARDDRIVE_DEVICE_PATH hd = {};
    hd.Header.Type = MEDIA_DEVICE_PATH;
    hd.Header.SubType = MEDIA_HARDDRIVE_DP;
    device_path_set_node_length(&hd.Header, sizeof(hd));
    hd.PartitionNumber = 2;
    hd.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    hd.SignatureType = SIGNATURE_TYPE_GUID;
    const uint8_t *b = (const uint8_t *)&hd;
    path.insert(path.end(), b, b + sizeof(hd));
    path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
    return path;
}

const UINT32 IO_ALIGNS[] = {0, 2, 512, 4096};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return -1;
    uint8_t flags = data[0];
    UINT32 block_size = (flags & 1) ? 4096 : 512;
    UINT64 last_block = (UINT64)(data[1] | data[2] << 8);
    if ((last_block + 1) * block_size > DISK_BYTES_MAX) return -1;

    fake.disk.assign((last_block + 1) * block_size, 0);
    for (size_t at = 3; at + 4 <= size;) {
        size_t lba = data[at] | data[at + 1] << 8, length = data[at + 2] | data[at + 3] << 8;
        at += 4;
        if (length > size - at) length = size - at;
        size_t offset = lba * block_size;
        if (offset < fake.disk.size())
            memcpy(fake.disk.data() + offset, data + at,
                   length < fake.disk.size() - offset ? length : fake.disk.size() - offset);
        at += length;
    }
    fake.media = {};
    fake.media.MediaId = 7;
    fake.media.MediaPresent = !(flags & 16);
    fake.media.LogicalPartition = (flags & 8) != 0;
    fake.media.BlockSize = block_size;
    fake.media.IoAlign = IO_ALIGNS[(flags >> 1) & 3];
    fake.media.LastBlock = last_block;
    fake.block_io = {};
    fake.block_io.Media = &fake.media;
    fake.block_io.ReadBlocks = read_blocks;
    fake.device_path = loaded_from_path();
    fake.found = false;

    EFI_SYSTEM_TABLE *st = fuzz::system_table();
    ST = st;
    BS = st->BootServices;
    RT = st->RuntimeServices;
    BS->AllocatePages = allocate_pages;
    BS->FreePages = free_pages;
    BS->CalculateCrc32 = calculate_crc32;
    BS->HandleProtocol = handle_protocol;
    BS->LocateDevicePath = locate_device_path;
    BS->ConnectController = connect_controller;

    EFI_FILE *root = nullptr;
    EFI_STATUS err = partition_open(&ESP_PARTITION_TYPE_GUID, &partition_handle, &root);
    if (err == EFI_SUCCESS || root) abort();  // no file system on the ESP here
    if (!fake.pages.empty()) abort();         // every page block given back

    if (fake.found) {
        const HARDDRIVE_DEVICE_PATH &n = fake.node;
        if (n.PartitionNumber < 1 || n.PartitionNumber > GPT_ENTRIES_MAX ||
            n.MBRType != MBR_TYPE_EFI_PARTITION_TABLE_HEADER || n.SignatureType != SIGNATURE_TYPE_GUID)
            abort();
        if (fake.media.LogicalPartition || !fake.media.MediaPresent || last_block <= 1) abort();
    }
    return 0;
}

// The GPT partition an image was loaded from.
#pragma once

#include "efi/efi.h"

// Text of the unique partition GUID of the first GPT hard-drive node in the
// device path of `device` ("%08X-%04X-...", upper case, no braces), as a new
// pool string; NULL without a handle, device path or GPT node.
CHAR16 *partition_uuid_from_device(EFI_HANDLE device);

#include "efi/protocol/block-io.h"
#include "efi/protocol/device-path.h"
#include "efi/protocol/file.h"

// GPT header, as the first 92 bytes of the block read.
struct GptHeader {
    UINT8 Signature[8];  // "EFI PART"
    UINT32 Revision;
    UINT32 HeaderSize;
    UINT32 HeaderCRC32;
    UINT32 Reserved;
    UINT64 MyLBA;
    UINT64 AlternateLBA;
    UINT64 FirstUsableLBA;
    UINT64 LastUsableLBA;
    UINT8 DiskGUID[16];
    UINT64 PartitionEntryLBA;
    UINT32 NumberOfPartitionEntries;
    UINT32 SizeOfPartitionEntry;
    UINT32 PartitionEntryArrayCRC32;
} __attribute__((packed));
static_assert(__builtin_offsetof(GptHeader, AlternateLBA) == 32);
static_assert(__builtin_offsetof(GptHeader, PartitionEntryLBA) == 72);
static_assert(__builtin_offsetof(GptHeader, PartitionEntryArrayCRC32) == 88);
static_assert(sizeof(GptHeader) == 92);

// The fields of a partition entry that are read; entries are
// SizeOfPartitionEntry bytes apart.
struct GptPartitionEntry {
    EFI_GUID PartitionTypeGUID;
    UINT8 UniquePartitionGUID[16];
    UINT64 StartingLBA;
    UINT64 EndingLBA;
};
static_assert(sizeof(GptPartitionEntry) == 48);

// The most of its block a header may cover (its HeaderSize).
#define GPT_HEADER_READ_SIZE 512u
// Larger logical blocks than any disk has: such a medium is not searched,
// as its header block alone would take that much memory.
#define GPT_BLOCK_SIZE_MAX (64u * 1024)
#define GPT_HEADER_REVISION 0x00010000u
#define GPT_ENTRIES_MAX 1024u
// Larger entries than any GPT writer uses make the header invalid: the entry
// array is read whole, and its size must stay reasonable.
#define GPT_ENTRY_SIZE_MAX 4096u

inline constexpr EFI_GUID ESP_PARTITION_TYPE_GUID = {
    0xc12a7328, 0xf81f, 0x11d2, {0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}};

// Every check of a header read at `lba`; `header` lies at the start of a
// buffer of at least GPT_HEADER_READ_SIZE bytes (the CRC covers HeaderSize
// of them).
bool verify_gpt(GptHeader *header, EFI_LBA lba);

// The first entry of the given type whose EndingLBA is not below its
// StartingLBA, as a hard-drive node (PartitionNumber: its index + 1);
// EFI_NOT_FOUND without one. `entries` holds n_entries of entry_size bytes,
// entry_size at least sizeof(GptPartitionEntry).
EFI_STATUS gpt_find_partition(const void *entries, UINT32 n_entries, UINT32 entry_size, const EFI_GUID *type,
                              HARDDRIVE_DEVICE_PATH *ret_node);

// One header location, read as whole blocks of the medium: success with the
// node of the partition of `type`, EFI_NOT_FOUND when the table is valid but
// has none, another error for a failed read, an invalid header or array, a
// block size outside 512 ... GPT_BLOCK_SIZE_MAX, or no memory. At
// the primary location `ret_alternate_lba` receives the header's AlternateLBA
// once the read succeeded, before any check.
EFI_STATUS try_gpt(EFI_BLOCK_IO_PROTOCOL *block_io, EFI_LBA lba, const EFI_GUID *type, EFI_LBA *ret_alternate_lba,
                   HARDDRIVE_DEVICE_PATH *ret_node);

// The root directory of the first partition of `type` on the disk behind
// `device` (found through its GPT: primary, recorded backup, last block).
// Silent; every failure is an error status with nothing left allocated.
EFI_STATUS partition_open(const EFI_GUID *type, EFI_HANDLE device, EFI_FILE **ret_root);

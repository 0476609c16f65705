// Block I/O protocol: whole-block access to a disk or partition.
#pragma once

#include "efi/protocol-guid.h"
#include "efi/types.h"

inline constexpr EFI_GUID EFI_BLOCK_IO_PROTOCOL_GUID = {
    0x964e5b21, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

typedef UINT64 EFI_LBA;

#define EFI_BLOCK_IO_PROTOCOL_REVISION 0x00010000u
#define EFI_BLOCK_IO_PROTOCOL_REVISION2 0x00020001u
#define EFI_BLOCK_IO_PROTOCOL_REVISION3 0x0002001Fu

struct EFI_BLOCK_IO_MEDIA {
    UINT32 MediaId;
    BOOLEAN RemovableMedia;
    BOOLEAN MediaPresent;
    BOOLEAN LogicalPartition;
    BOOLEAN ReadOnly;
    BOOLEAN WriteCaching;
    // The five one-byte flags end at offset 9, so three padding bytes put this field at 12.
    UINT32 BlockSize;
    UINT32 IoAlign;
    // Address of the last block, not a count: with BlockSize 512, a value of 2047 means 2048
    // blocks, or 1 MiB.
    EFI_LBA LastBlock;
    // Revision 2 and later.
    EFI_LBA LowestAlignedLba;
    UINT32 LogicalBlocksPerPhysicalBlock;
    // Revision 3 and later.
    UINT32 OptimalTransferLengthGranularity;
};
// IoAlign ends at 20, and the 8-byte LBA needs four bytes of padding to reach 24; packing the
// struct would break the match with the firmware.
static_assert(__builtin_offsetof(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);

struct EFI_BLOCK_IO_PROTOCOL {
    UINT64 Revision;
    EFI_BLOCK_IO_MEDIA *Media;
    EFI_STATUS(EFIAPI *Reset)(EFI_BLOCK_IO_PROTOCOL *self, BOOLEAN extended_verification);
    // buffer_size is in bytes and must be a multiple of BlockSize. media_id is compared with the
    // current medium, so a stale id fails instead of reading a swapped disk.
    EFI_STATUS(EFIAPI *ReadBlocks)(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba, UINTN buffer_size,
                                   void *buffer);
    EFI_STATUS(EFIAPI *WriteBlocks)(EFI_BLOCK_IO_PROTOCOL *self, UINT32 media_id, EFI_LBA lba, UINTN buffer_size,
                                    const void *buffer);
    EFI_STATUS(EFIAPI *FlushBlocks)(EFI_BLOCK_IO_PROTOCOL *self);
};
EFI_PROTOCOL_GUID_OF(EFI_BLOCK_IO_PROTOCOL, EFI_BLOCK_IO_PROTOCOL_GUID);

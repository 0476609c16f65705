// Confidential-computing measurement protocol: measurement registers of a
// confidential guest (TDX RTMRs and the like) with a TCG 2 format event log.
#pragma once

#include "efi/protocol-guid.h"
#include "efi/types.h"

inline constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
inline constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};

typedef UINT32 EFI_CC_MR_INDEX;
typedef UINT32 EFI_CC_EVENT_LOG_FORMAT;

#define EFI_CC_EVENT_LOG_FORMAT_TCG_2 0x00000002u

#define EFI_CC_TYPE_NONE 0
#define EFI_CC_TYPE_SEV 1
#define EFI_CC_TYPE_TDX 2

#define EFI_CC_EVENT_HEADER_VERSION 1

struct EFI_CC_VERSION {
    UINT8 Major;
    UINT8 Minor;
};

struct EFI_CC_TYPE {
    UINT8 Type;
    UINT8 SubType;
};

// The caller sets Size to the bytes it has room for before GetCapability fills in the rest.
struct EFI_CC_BOOT_SERVICE_CAPABILITY {
    UINT8 Size;
    EFI_CC_VERSION StructureVersion;
    EFI_CC_VERSION ProtocolVersion;
    UINT32 HashAlgorithmBitmap;
    UINT32 SupportedEventLogs;
    EFI_CC_TYPE CcType;
};
// The five leading bytes are padded to 8, the bitmaps take 8 to 15, and CcType ends at 18, which
// rounds up to 20.
static_assert(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY) == 20);
static_assert(__builtin_offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);

// Packed because natural alignment would move MrIndex from offset 6 to 8 and grow the header from
// 14 to 16 bytes.
struct EFI_CC_EVENT_HEADER {
    UINT32 HeaderSize;
    UINT16 HeaderVersion;
    EFI_CC_MR_INDEX MrIndex;
    UINT32 EventType;
} __attribute__((packed));
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14);

// Size counts the whole record, itself included: 10 bytes of Event give 4 + 14 + 10 = 28.
struct EFI_CC_EVENT {
    UINT32 Size;
    EFI_CC_EVENT_HEADER Header;
    UINT8 Event[];
} __attribute__((packed));

struct EFI_CC_MEASUREMENT_PROTOCOL {
    EFI_STATUS(EFIAPI *GetCapability)(EFI_CC_MEASUREMENT_PROTOCOL *self, EFI_CC_BOOT_SERVICE_CAPABILITY *capability);
    EFI_STATUS(EFIAPI *GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL *self, EFI_CC_EVENT_LOG_FORMAT format,
                                    EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                                    BOOLEAN *truncated);
    // The bytes at data are hashed into the register, while event supplies what the log records
    // about them. Header.MrIndex picks the register, so it must be filled in before the call.
    EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                           UINT64 data_size, EFI_CC_EVENT *event);
    // Turns a TPM PCR number into the index that Header.MrIndex expects; the two numberings
    // differ, so a PCR number must not be used there directly.
    EFI_STATUS(EFIAPI *MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *self, UINT32 pcr_index, EFI_CC_MR_INDEX *mr_index);
};
EFI_PROTOCOL_GUID_OF(EFI_CC_MEASUREMENT_PROTOCOL, EFI_CC_MEASUREMENT_PROTOCOL_GUID);

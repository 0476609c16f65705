// TCG2 protocol (TPM 2.0 measurement and event log).
#pragma once

#include "efi/protocol-guid.h"
#include "efi/types.h"

inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};

// The log formats are bits, so SupportedEventLogs can hold several at once, while GetEventLog
// takes a single one.
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 0x00000001u
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 0x00000002u

// These bits form the masks for HashAlgorithmBitmap and the PCR bank calls: SHA-1 and SHA-256
// together are 0x1 | 0x2 = 0x3.
#define EFI_TCG2_BOOT_HASH_ALG_SHA1 0x00000001u
#define EFI_TCG2_BOOT_HASH_ALG_SHA256 0x00000002u
#define EFI_TCG2_BOOT_HASH_ALG_SHA384 0x00000004u
#define EFI_TCG2_BOOT_HASH_ALG_SHA512 0x00000008u

// Flags for HashLogExtendEvent; this one extends the PCR without adding a log entry.
#define EFI_TCG2_EXTEND_ONLY 0x0000000000000001ull
#define PE_COFF_IMAGE 0x0000000000000010ull

#define EV_IPL 0x0000000Du
#define EV_EVENT_TAG 0x00000006u
#define EV_NO_ACTION 0x00000003u

struct EFI_TCG2_VERSION {
    UINT8 Major;
    UINT8 Minor;
};

struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
    // The caller sets this to the size of its structure before GetCapability, so the firmware
    // knows how much it may fill.
    UINT8 Size;
    EFI_TCG2_VERSION StructureVersion;
    EFI_TCG2_VERSION ProtocolVersion;
    UINT32 HashAlgorithmBitmap;
    UINT32 SupportedEventLogs;
    BOOLEAN TPMPresentFlag;
    UINT16 MaxCommandSize;
    UINT16 MaxResponseSize;
    UINT32 ManufacturerID;
    UINT32 NumberOfPCRBanks;
    UINT32 ActivePcrBanks;
};
// Naturally aligned, unlike the event records: 36 bytes, present flag at 16.
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);
// The first five bytes are padded to 8, and two UINT32 masks then end at 16.
static_assert(__builtin_offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);

// Packed because natural alignment would move PCRIndex from offset 6 to 8 and grow the header from
// 14 to 16 bytes.
struct EFI_TCG2_EVENT_HEADER {
    UINT32 HeaderSize;
    UINT16 HeaderVersion;
    UINT32 PCRIndex;
    UINT32 EventType;
} __attribute__((packed));
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

struct EFI_TCG2_EVENT {
    // Counts the whole record including itself: 4 + 14 + 10 = 28 for 10 bytes of event data.
    UINT32 Size;
    EFI_TCG2_EVENT_HEADER Header;
    UINT8 Event[];
} __attribute__((packed));

struct EFI_TCG2_PROTOCOL {
    EFI_STATUS(EFIAPI *GetCapability)(EFI_TCG2_PROTOCOL *self, EFI_TCG2_BOOT_SERVICE_CAPABILITY *capability);
    EFI_STATUS(EFIAPI *GetEventLog)(EFI_TCG2_PROTOCOL *self, UINT32 format, EFI_PHYSICAL_ADDRESS *location,
                                    EFI_PHYSICAL_ADDRESS *last_entry, BOOLEAN *truncated);
    // The digest covers data and data_size; the event supplies the PCR index, the type and the
    // bytes to log.
    EFI_STATUS(EFIAPI *HashLogExtendEvent)(EFI_TCG2_PROTOCOL *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                           UINT64 data_size, EFI_TCG2_EVENT *event);
    EFI_STATUS(EFIAPI *SubmitCommand)(EFI_TCG2_PROTOCOL *self, UINT32 input_size, const UINT8 *input,
                                      UINT32 output_size, UINT8 *output);
    EFI_STATUS(EFIAPI *GetActivePcrBanks)(EFI_TCG2_PROTOCOL *self, UINT32 *banks);
    EFI_STATUS(EFIAPI *SetActivePcrBanks)(EFI_TCG2_PROTOCOL *self, UINT32 banks);
    // A bank change takes effect across a restart, so its outcome is fetched here on a later boot.
    EFI_STATUS(EFIAPI *GetResultOfSetActivePcrBanks)(EFI_TCG2_PROTOCOL *self, UINT32 *operation_present,
                                                     UINT32 *response);
};
EFI_PROTOCOL_GUID_OF(EFI_TCG2_PROTOCOL, EFI_TCG2_PROTOCOL_GUID);

// Event data of an EV_EVENT_TAG event.
struct EFI_TCG2_TAGGED_EVENT {
    UINT32 EventId;
    // Length of Event alone, without these 8 header bytes.
    UINT32 EventSize;
    UINT8 Event[];
} __attribute__((packed));
static_assert(sizeof(EFI_TCG2_TAGGED_EVENT) == 8);

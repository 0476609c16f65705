// DXE services table (a configuration table, not a protocol): the global
// coherency domain services of the platform initialisation interface.
#pragma once

#include "efi/guids.h"  // EFI_DXE_SERVICES_TABLE_GUID

// The low byte 0x44 is 'D', so the text reads in order in little-endian memory.
#define EFI_DXE_SERVICES_SIGNATURE 0x565245535f455844ull  // "DXE_SERV"

enum EFI_GCD_MEMORY_TYPE : UINT32 {
    EfiGcdMemoryTypeNonExistent,
    EfiGcdMemoryTypeReserved,
    EfiGcdMemoryTypeSystemMemory,
    EfiGcdMemoryTypeMemoryMappedIo,
    EfiGcdMemoryTypePersistent,
    EfiGcdMemoryTypeMoreReliable,
    EfiGcdMemoryTypeUnaccepted,
    EfiGcdMemoryTypeMaximum
};

enum EFI_GCD_IO_TYPE : UINT32 {
    EfiGcdIoTypeNonExistent,
    EfiGcdIoTypeReserved,
    EfiGcdIoTypeIo,
    EfiGcdIoTypeMaximum
};

// Decides how the allocate calls use *base: the any-search kinds ignore its input, the max-address
// kinds take it as an upper limit, and EfiGcdAllocateAddress takes it as the exact start. The
// search direction says which end of the space is tried first.
enum EFI_GCD_ALLOCATE_TYPE : UINT32 {
    EfiGcdAllocateAnySearchBottomUp,
    EfiGcdAllocateMaxAddressSearchBottomUp,
    EfiGcdAllocateAddress,
    EfiGcdAllocateAnySearchTopDown,
    EfiGcdAllocateMaxAddressSearchTopDown,
    EfiGcdMaxAllocateType
};

// Capabilities holds the attributes the region can support, Attributes those in force now.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
    EFI_PHYSICAL_ADDRESS BaseAddress;
    UINT64 Length;
    UINT64 Capabilities;
    UINT64 Attributes;
    // Four bytes wide, so on 64-bit targets four bytes of padding follow before the handles.
    EFI_GCD_MEMORY_TYPE GcdMemoryType;
    EFI_HANDLE ImageHandle;
    EFI_HANDLE DeviceHandle;
};

struct EFI_GCD_IO_SPACE_DESCRIPTOR {
    EFI_PHYSICAL_ADDRESS BaseAddress;
    UINT64 Length;
    EFI_GCD_IO_TYPE GcdIoType;
    EFI_HANDLE ImageHandle;
    EFI_HANDLE DeviceHandle;
};

// Callers reach a service by its slot, so unused members must stay to keep the later offsets
// right.
struct EFI_DXE_SERVICES {
    EFI_TABLE_HEADER Hdr;

    EFI_STATUS(EFIAPI *AddMemorySpace)(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length,
                                       UINT64 capabilities);
    // alignment is a power-of-two exponent, not a byte count: 12 asks for a 4 KiB boundary. On
    // success *base receives the chosen address.
    EFI_STATUS(EFIAPI *AllocateMemorySpace)(EFI_GCD_ALLOCATE_TYPE allocate_type, EFI_GCD_MEMORY_TYPE type,
                                            UINTN alignment, UINT64 length, EFI_PHYSICAL_ADDRESS *base,
                                            EFI_HANDLE image, EFI_HANDLE device);
    EFI_STATUS(EFIAPI *FreeMemorySpace)(EFI_PHYSICAL_ADDRESS base, UINT64 length);
    EFI_STATUS(EFIAPI *RemoveMemorySpace)(EFI_PHYSICAL_ADDRESS base, UINT64 length);
    // Fills the caller's descriptor for the region that contains base, which may start below base;
    // take its BaseAddress and Length before working out how far the answer holds.
    EFI_STATUS(EFIAPI *GetMemorySpaceDescriptor)(EFI_PHYSICAL_ADDRESS base,
                                                 EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor);
    // attributes replaces the current set instead of adding to it, so read the descriptor first
    // and keep the bits that should survive. Bits outside the region's Capabilities are refused.
    EFI_STATUS(EFIAPI *SetMemorySpaceAttributes)(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes);
    // The service allocates the array from pool and the caller frees it.
    EFI_STATUS(EFIAPI *GetMemorySpaceMap)(UINTN *count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **map);

    EFI_STATUS(EFIAPI *AddIoSpace)(EFI_GCD_IO_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length);
    EFI_STATUS(EFIAPI *AllocateIoSpace)(EFI_GCD_ALLOCATE_TYPE allocate_type, EFI_GCD_IO_TYPE type, UINTN alignment,
                                        UINT64 length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE image, EFI_HANDLE device);
    EFI_STATUS(EFIAPI *FreeIoSpace)(EFI_PHYSICAL_ADDRESS base, UINT64 length);
    EFI_STATUS(EFIAPI *RemoveIoSpace)(EFI_PHYSICAL_ADDRESS base, UINT64 length);
    EFI_STATUS(EFIAPI *GetIoSpaceDescriptor)(EFI_PHYSICAL_ADDRESS base, EFI_GCD_IO_SPACE_DESCRIPTOR *descriptor);
    EFI_STATUS(EFIAPI *GetIoSpaceMap)(UINTN *count, EFI_GCD_IO_SPACE_DESCRIPTOR **map);

    EFI_STATUS(EFIAPI *Dispatch)();
    EFI_STATUS(EFIAPI *Schedule)(EFI_HANDLE firmware_volume, const EFI_GUID *file_name);
    EFI_STATUS(EFIAPI *Trust)(EFI_HANDLE firmware_volume, const EFI_GUID *file_name);
    EFI_STATUS(EFIAPI *ProcessFirmwareVolume)(const void *header, UINTN size, EFI_HANDLE *firmware_volume);
    EFI_STATUS(EFIAPI *SetMemorySpaceCapabilities)(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities);
};

#if UINTPTR_MAX == 0xffffffffffffffffu
// The 24-byte table header and four 8-byte pointers precede this slot: 24 + 32 = 56 = 0x38.
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == 0x38);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 0x40);
// Four 8-byte fields, the padded type and two handles: 32 + 8 + 16 = 56, the stride for walking
// the array from GetMemorySpaceMap.
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);
#endif

// Structure access for the firmware-call layer: where subsystem 3 finds the
// members of the firmware tables and protocols it reads, in the 64-bit and in
// the 32-bit UEFI layout (pointers, UINTN and EFI_STATUS are 4 bytes in the
// latter; UINT64 and EFI_PHYSICAL_ADDRESS stay 8). Every read of a
// firmware-provided structure goes through firmware_read_word or picks its
// offset with firmware_layout.
#pragma once

#include <stdint.h>

#include "kernel-image/entry-stub/firmware-call.h"

// The value for the firmware's width.
inline uint64_t firmware_layout(uint64_t native, uint64_t narrow) { return firmware_is_native ? native : narrow; }

// Bytes of a pointer or UINTN as the firmware stores it.
inline uint32_t firmware_word_bytes() { return firmware_is_native ? 8 : 4; }

// Element `index` of a firmware array of pointers or UINTNs (a handle buffer).
inline uint64_t firmware_array_word(const void *array, uint64_t index) {
    return firmware_read_word(array, (uint32_t)(index * 8), (uint32_t)(index * 4));
}

// Before a call through which the firmware writes a pointer or UINTN into a
// 64-bit variable: 32-bit firmware writes only the low half, so the high half
// must already be clear. Nothing to do on 64-bit firmware.
inline void firmware_prepare_output(uint64_t *out) {
    if (!firmware_is_native) *out &= 0xffffffffull;
}

// Table header: same offsets in both widths.
constexpr uint32_t TABLE_HEADER_SIGNATURE = 0x00;  // u64
constexpr uint32_t TABLE_HEADER_REVISION = 0x08;   // u32

// Configuration table entries: {EFI_GUID, VendorTable pointer}.
constexpr uint32_t CONFIG_TABLE_ENTRY_SIZE = 24, CONFIG_TABLE32_ENTRY_SIZE = 20;
constexpr uint32_t CONFIG_TABLE_VENDOR_TABLE = 16;  // same in both

// Loaded-image protocol.
constexpr uint32_t LOADED_IMAGE_LOAD_OPTIONS_SIZE = 0x30, LOADED_IMAGE32_LOAD_OPTIONS_SIZE = 0x18;  // u32
constexpr uint32_t LOADED_IMAGE_LOAD_OPTIONS = 0x38, LOADED_IMAGE32_LOAD_OPTIONS = 0x1c;

// Memory attribute protocol: Get, Set, Clear.
constexpr uint32_t MEMORY_ATTRIBUTE_SET = 0x08, MEMORY_ATTRIBUTE32_SET = 0x04;
constexpr uint32_t MEMORY_ATTRIBUTE_CLEAR = 0x10, MEMORY_ATTRIBUTE32_CLEAR = 0x08;

// DXE services table: header, then one pointer per service.
constexpr uint32_t DXE_GET_MEMORY_SPACE_DESCRIPTOR = 0x38, DXE32_GET_MEMORY_SPACE_DESCRIPTOR = 0x28;
constexpr uint32_t DXE_SET_MEMORY_SPACE_ATTRIBUTES = 0x40, DXE32_SET_MEMORY_SPACE_ATTRIBUTES = 0x2c;
// GCD memory-space descriptor: BaseAddress, Length, Capabilities, Attributes
// (u64 each) and GcdMemoryType (u32) lie at the same offsets in both widths.
constexpr uint32_t GCD_DESCRIPTOR_BASE = 0x00, GCD_DESCRIPTOR_LENGTH = 0x08;
constexpr uint32_t GCD_DESCRIPTOR_ATTRIBUTES = 0x18, GCD_DESCRIPTOR_MEMORY_TYPE = 0x20;
// Room for either layout (56 bytes in the 64-bit one, 48 in the 32-bit one).
constexpr uint32_t GCD_DESCRIPTOR_BUFFER_SIZE = 56;

// PCI I/O protocol.
constexpr uint32_t PCI_IO_PCI_READ = 0x30, PCI_IO32_PCI_READ = 0x18;
constexpr uint32_t PCI_IO_PCI_WRITE = 0x38, PCI_IO32_PCI_WRITE = 0x1c;
constexpr uint32_t PCI_IO_GET_LOCATION = 0x70, PCI_IO32_GET_LOCATION = 0x38;

// Memory-acceptance protocol: its only function.
constexpr uint32_t MEMORY_ACCEPTANCE_ALLOW = 0x00, MEMORY_ACCEPTANCE32_ALLOW = 0x00;

// The 64-bit offsets above are those of our native definitions.
#include "efi/protocol/dxe-services.h"
#include "efi/protocol/loaded-image.h"
#include "efi/protocol/memory-attribute.h"
#include "efi/protocol/pci-io.h"
#if UINTPTR_MAX == 0xffffffffffffffffu
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == CONFIG_TABLE_ENTRY_SIZE);
static_assert(__builtin_offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == CONFIG_TABLE_VENDOR_TABLE);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == LOADED_IMAGE_LOAD_OPTIONS_SIZE);
static_assert(__builtin_offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == LOADED_IMAGE_LOAD_OPTIONS);
static_assert(__builtin_offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes) == MEMORY_ATTRIBUTE_SET);
static_assert(__builtin_offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == MEMORY_ATTRIBUTE_CLEAR);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == DXE_GET_MEMORY_SPACE_DESCRIPTOR);
static_assert(__builtin_offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == DXE_SET_MEMORY_SPACE_ATTRIBUTES);
static_assert(__builtin_offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == GCD_DESCRIPTOR_ATTRIBUTES);
static_assert(__builtin_offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == GCD_DESCRIPTOR_MEMORY_TYPE);
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == GCD_DESCRIPTOR_BUFFER_SIZE);
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, Pci.Read) == PCI_IO_PCI_READ);
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, Pci.Write) == PCI_IO_PCI_WRITE);
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == PCI_IO_GET_LOCATION);
#endif

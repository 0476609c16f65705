// Structure access for the firmware-call layer: where subsystem 3 finds the
// members of the firmware tables and protocols it reads, in the 64-bit and in
// the 32-bit UEFI layout (pointers, UINTN and EFI_STATUS are 4 bytes in the
// latter; UINT64 and EFI_PHYSICAL_ADDRESS stay 8). Every read of a
// firmware-provided structure goes through firmware_read_word or picks its
// offset with firmware_layout.
#pragma once

#include <stdint.h>

#include "firmware-call.h"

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
constexpr uint32_t PCI_IO_ROM_SIZE = 0x90, PCI_IO32_ROM_SIZE = 0x48;  // u64
constexpr uint32_t PCI_IO_ROM_IMAGE = 0x98, PCI_IO32_ROM_IMAGE = 0x50;

// SMBIOS protocol: Add, UpdateString, Remove, GetNext.
constexpr uint32_t SMBIOS_GET_NEXT = 0x18, SMBIOS32_GET_NEXT = 0x0c;

// Apple's device-properties protocol: a UINTN version, then Get, Set, Delete
// and GetAll.
constexpr uint32_t APPLE_PROPERTIES_VERSION = 0x00;  // UINTN, same offset in both
constexpr uint32_t APPLE_PROPERTIES_GET_ALL = 0x20, APPLE_PROPERTIES32_GET_ALL = 0x10;
// Apple's set-OS protocol: a UINT64 version, then SetOsVersion and
// SetOsVendor.
constexpr uint32_t APPLE_SET_OS_VERSION = 0x00;  // u64, same in both
constexpr uint32_t APPLE_SET_OS_SET_VERSION = 0x08, APPLE_SET_OS32_SET_VERSION = 0x08;
constexpr uint32_t APPLE_SET_OS_SET_VENDOR = 0x10, APPLE_SET_OS32_SET_VENDOR = 0x0c;

// Loader protocols: LocateDevicePath, LoadFile2, simple file system and file,
// device-path-from-text, the loaded image's DeviceHandle.
constexpr uint32_t BS_LOCATE_DEVICE_PATH = 0x18 + 8 * 20, BS32_LOCATE_DEVICE_PATH = 0x18 + 4 * 20;
constexpr uint32_t LOAD_FILE2_LOAD_FILE = 0x00, LOAD_FILE2_32_LOAD_FILE = 0x00;
constexpr uint32_t FILE_SYSTEM_OPEN_VOLUME = 0x08, FILE_SYSTEM32_OPEN_VOLUME = 0x08;  // after a UINT64 Revision
constexpr uint32_t FILE_OPEN = 0x08, FILE32_OPEN = 0x08;
constexpr uint32_t FILE_CLOSE = 0x10, FILE32_CLOSE = 0x0c;
constexpr uint32_t FILE_READ = 0x20, FILE32_READ = 0x14;
constexpr uint32_t FILE_GET_INFO = 0x40, FILE32_GET_INFO = 0x24;
constexpr uint32_t FROM_TEXT_CONVERT_PATH = 0x08, FROM_TEXT32_CONVERT_PATH = 0x04;
constexpr uint32_t LOADED_IMAGE_DEVICE_HANDLE = 0x18, LOADED_IMAGE32_DEVICE_HANDLE = 0x0c;

// Runtime services: the 24-byte header, then GetTime, SetTime, GetWakeupTime,
// SetWakeupTime, SetVirtualAddressMap, ConvertPointer, GetVariable,
// GetNextVariableName, SetVariable.
constexpr uint32_t RT_GET_VARIABLE = 0x48, RT32_GET_VARIABLE = 0x30;
constexpr uint32_t RT_SET_VARIABLE = 0x58, RT32_SET_VARIABLE = 0x38;

// RNG protocol: GetRNG is the second member.
constexpr uint32_t RNG_GET_RNG = 0x08, RNG32_GET_RNG = 0x04;

// TCG2 and CC measurement protocols: GetEventLog is the second member and
// HashLogExtendEvent the third of both; MapPcrToMrIndex the fourth of the CC one.
constexpr uint32_t MEASURE_GET_EVENT_LOG = 0x08, MEASURE32_GET_EVENT_LOG = 0x04;
constexpr uint32_t MEASURE_HASH_LOG_EXTEND = 0x10, MEASURE32_HASH_LOG_EXTEND = 0x08;
constexpr uint32_t CC_MAP_PCR_TO_MR_INDEX = 0x18, CC32_MAP_PCR_TO_MR_INDEX = 0x0c;

// System table: the console input protocol.
constexpr uint32_t SYSTEM_TABLE_CON_IN = 0x30, SYSTEM_TABLE32_CON_IN = 0x24;
// Simple text input protocol: ReadKeyStroke, then the WaitForKey event.
constexpr uint32_t TEXT_INPUT_READ_KEY_STROKE = 0x08, TEXT_INPUT32_READ_KEY_STROKE = 0x04;
constexpr uint32_t TEXT_INPUT_WAIT_FOR_KEY = 0x10, TEXT_INPUT32_WAIT_FOR_KEY = 0x08;

// Graphics output protocol and its mode record. The mode information
// record (36 bytes of UINT32s) is the same in both widths.
constexpr uint32_t GOP_QUERY_MODE = 0x00, GOP32_QUERY_MODE = 0x00;
constexpr uint32_t GOP_SET_MODE = 0x08, GOP32_SET_MODE = 0x04;
constexpr uint32_t GOP_MODE = 0x18, GOP32_MODE = 0x0c;
constexpr uint32_t GOP_MODE_MAX_MODE = 0x00;                                                // u32, same in both
constexpr uint32_t GOP_MODE_MODE = 0x04;                                                    // u32, same in both
constexpr uint32_t GOP_MODE_INFO = 0x08;                                                    // same in both
constexpr uint32_t GOP_MODE_FRAME_BUFFER_BASE = 0x18, GOP_MODE32_FRAME_BUFFER_BASE = 0x10;  // u64

// Memory-acceptance protocol: its only function.
constexpr uint32_t MEMORY_ACCEPTANCE_ALLOW = 0x00, MEMORY_ACCEPTANCE32_ALLOW = 0x00;

// The 64-bit offsets above are those of our native definitions.
#include "efi/protocol/apple.h"
#include "efi/protocol/dxe-services.h"
#include "efi/protocol/graphics-output.h"
#include "efi/protocol/loaded-image.h"
#include "efi/protocol/memory-attribute.h"
#include "efi/protocol/pci-io.h"
#include "efi/protocol/smbios.h"
#if UINTPTR_MAX == 0xffffffffffffffffu
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == CONFIG_TABLE_ENTRY_SIZE);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetVariable) == RT_GET_VARIABLE);
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, SetVariable) == RT_SET_VARIABLE);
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
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == PCI_IO_ROM_SIZE);
static_assert(__builtin_offsetof(EFI_PCI_IO_PROTOCOL, RomImage) == PCI_IO_ROM_IMAGE);
static_assert(__builtin_offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == SMBIOS_GET_NEXT);
static_assert(__builtin_offsetof(APPLE_PROPERTIES_PROTOCOL, GetAll) == APPLE_PROPERTIES_GET_ALL);
static_assert(__builtin_offsetof(APPLE_SET_OS_PROTOCOL, SetOsVersion) == APPLE_SET_OS_SET_VERSION);
static_assert(__builtin_offsetof(APPLE_SET_OS_PROTOCOL, SetOsVendor) == APPLE_SET_OS_SET_VENDOR);
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConIn) == SYSTEM_TABLE_CON_IN);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == TEXT_INPUT_READ_KEY_STROKE);
static_assert(__builtin_offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == TEXT_INPUT_WAIT_FOR_KEY);
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, QueryMode) == GOP_QUERY_MODE);
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == GOP_SET_MODE);
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == GOP_MODE);
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == GOP_MODE_INFO);
static_assert(__builtin_offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == GOP_MODE_FRAME_BUFFER_BASE);
#endif

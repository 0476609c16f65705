// The entry stub's 32-bit member offsets against the UEFI definitions as an
// IA32 compiler lays them out (UINT64 members 8-byte aligned, as UEFI
// requires of 32-bit firmware). This file only compiles: a wrong offset
// fails the build.
#include "efi/efi.h"
#include "efi/protocol/apple.h"
#include "efi/protocol/cc-measurement.h"
#include "efi/protocol/device-path.h"
#include "efi/protocol/dxe-services.h"
#include "efi/protocol/file.h"
#include "efi/protocol/graphics-output.h"
#include "efi/protocol/load-file.h"
#include "efi/protocol/loaded-image.h"
#include "efi/protocol/memory-attribute.h"
#include "efi/protocol/pci-io.h"
#include "efi/protocol/rng.h"
#include "efi/protocol/smbios.h"
#include "efi/protocol/tcg2.h"
#include "kernel-image/entry-stub/boot-services.h"
#include "kernel-image/entry-stub/firmware-layout.h"

// The offsets below hold only where pointers and UINTN take 4 bytes. A build for a 64-bit target
// stops here with a plain reason before the list of failed offsets.
static_assert(sizeof(void *) == 4, "built for IA32");

// The builtin gives a compile-time constant and accepts nested members such as Pci.Read.
#define OFFSET(type, member) __builtin_offsetof(type, member)

// System table and configuration table entries.
static_assert(OFFSET(EFI_SYSTEM_TABLE, FirmwareVendor) == SYSTEM_TABLE_FIRMWARE_VENDOR);
// FirmwareVendor sits right after the 24-byte table header in either pointer width, so its
// constant carries no 32. From there on pointers count: the vendor pointer, the 4-byte firmware
// revision and the console-in handle put ConIn at 24 + 4 + 4 + 4 = 36, against 48 with 8-byte
// pointers.
static_assert(OFFSET(EFI_SYSTEM_TABLE, ConIn) == SYSTEM_TABLE32_CON_IN);
static_assert(OFFSET(EFI_SYSTEM_TABLE, ConOut) == SYSTEM_TABLE32_CON_OUT);
static_assert(OFFSET(EFI_SYSTEM_TABLE, RuntimeServices) == SYSTEM_TABLE32_RUNTIME_SERVICES);
// Six 4-byte function pointers lie between the 24-byte header and GetVariable, which gives 24 + 6
// * 4 = 48.
static_assert(OFFSET(EFI_RUNTIME_SERVICES, GetVariable) == RT32_GET_VARIABLE);
static_assert(OFFSET(EFI_RUNTIME_SERVICES, SetVariable) == RT32_SET_VARIABLE);
static_assert(OFFSET(EFI_SYSTEM_TABLE, BootServices) == SYSTEM_TABLE32_BOOT_SERVICES);
// The count is a UINTN, so 4 bytes here, and the ConfigurationTable pointer follows at once. An
// 8-byte read at this offset would take that pointer as the upper half of the count.
static_assert(OFFSET(EFI_SYSTEM_TABLE, NumberOfTableEntries) == SYSTEM_TABLE32_TABLE_COUNT);
static_assert(OFFSET(EFI_SYSTEM_TABLE, ConfigurationTable) == SYSTEM_TABLE32_CONFIGURATION_TABLE);
// This is the stride for walking the array: a 16-byte GUID and a 4-byte pointer make 20. With the
// 64-bit stride of 24, each entry after the first would be read from the wrong place.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == CONFIG_TABLE32_ENTRY_SIZE);
static_assert(OFFSET(EFI_CONFIGURATION_TABLE, VendorTable) == CONFIG_TABLE_VENDOR_TABLE);
// Revision follows the 8-byte signature and has no pointer before it, so one constant serves both
// widths.
static_assert(OFFSET(EFI_TABLE_HEADER, Revision) == TABLE_HEADER_REVISION);
static_assert(OFFSET(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == TEXT_OUTPUT32_OUTPUT_STRING);
static_assert(OFFSET(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == TEXT_INPUT32_READ_KEY_STROKE);
// WaitForKey is an event handle held in the protocol, not a function: it is read and handed to
// WaitForEvent.
static_assert(OFFSET(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == TEXT_INPUT32_WAIT_FOR_KEY);

// Boot services.
static_assert(OFFSET(EFI_BOOT_SERVICES, AllocatePages) == boot_service_offset32(BS_ALLOCATE_PAGES));
// The BS_ constants go through boot_service_offset32, and each result is compared with the real
// member. The table is a 24-byte header followed by 4-byte slots: AllocatePages is the third slot,
// at 24 + 2 * 4 = 32, and FreePages the next, at 36.
static_assert(OFFSET(EFI_BOOT_SERVICES, FreePages) == boot_service_offset32(BS_FREE_PAGES));
static_assert(OFFSET(EFI_BOOT_SERVICES, GetMemoryMap) == boot_service_offset32(BS_GET_MEMORY_MAP));
static_assert(OFFSET(EFI_BOOT_SERVICES, AllocatePool) == boot_service_offset32(BS_ALLOCATE_POOL));
static_assert(OFFSET(EFI_BOOT_SERVICES, FreePool) == boot_service_offset32(BS_FREE_POOL));
static_assert(OFFSET(EFI_BOOT_SERVICES, CreateEvent) == boot_service_offset32(BS_CREATE_EVENT));
static_assert(OFFSET(EFI_BOOT_SERVICES, SetTimer) == boot_service_offset32(BS_SET_TIMER));
static_assert(OFFSET(EFI_BOOT_SERVICES, WaitForEvent) == boot_service_offset32(BS_WAIT_FOR_EVENT));
static_assert(OFFSET(EFI_BOOT_SERVICES, CloseEvent) == boot_service_offset32(BS_CLOSE_EVENT));
static_assert(OFFSET(EFI_BOOT_SERVICES, Stall) == boot_service_offset32(BS_STALL));
static_assert(OFFSET(EFI_BOOT_SERVICES, HandleProtocol) == boot_service_offset32(BS_HANDLE_PROTOCOL));
// This member is compared with a named 32-bit constant instead of a conversion written here.
// Twenty slots come before it, so it lies at 24 + 20 * 4 = 104.
static_assert(OFFSET(EFI_BOOT_SERVICES, LocateDevicePath) == BS32_LOCATE_DEVICE_PATH);
static_assert(OFFSET(EFI_BOOT_SERVICES, InstallConfigurationTable) ==
              boot_service_offset32(BS_INSTALL_CONFIGURATION_TABLE));
static_assert(OFFSET(EFI_BOOT_SERVICES, Exit) == boot_service_offset32(BS_EXIT));
static_assert(OFFSET(EFI_BOOT_SERVICES, ExitBootServices) == boot_service_offset32(BS_EXIT_BOOT_SERVICES));
static_assert(OFFSET(EFI_BOOT_SERVICES, DisconnectController) == boot_service_offset32(BS_DISCONNECT_CONTROLLER));
static_assert(OFFSET(EFI_BOOT_SERVICES, LocateHandleBuffer) == boot_service_offset32(BS_LOCATE_HANDLE_BUFFER));
static_assert(OFFSET(EFI_BOOT_SERVICES, LocateProtocol) == boot_service_offset32(BS_LOCATE_PROTOCOL));

// Loaded image, loader protocols.
static_assert(OFFSET(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == LOADED_IMAGE32_DEVICE_HANDLE);
// The size is a UINT32 in both widths. Here the LoadOptions pointer follows it without padding, at
// 24 and 28, while 8-byte pointers would leave a 4-byte gap.
static_assert(OFFSET(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == LOADED_IMAGE32_LOAD_OPTIONS_SIZE);
static_assert(OFFSET(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == LOADED_IMAGE32_LOAD_OPTIONS);
static_assert(OFFSET(EFI_LOAD_FILE2_PROTOCOL, LoadFile) == LOAD_FILE2_32_LOAD_FILE);
static_assert(OFFSET(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == FILE_SYSTEM32_OPEN_VOLUME);
// The protocol opens with a UINT64 revision, so Open is at 8 and the later functions follow in
// steps of 4.
static_assert(OFFSET(EFI_FILE_PROTOCOL, Open) == FILE32_OPEN);
static_assert(OFFSET(EFI_FILE_PROTOCOL, Close) == FILE32_CLOSE);
static_assert(OFFSET(EFI_FILE_PROTOCOL, Read) == FILE32_READ);
static_assert(OFFSET(EFI_FILE_PROTOCOL, GetInfo) == FILE32_GET_INFO);
static_assert(OFFSET(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == FROM_TEXT32_CONVERT_PATH);

// Code protection.
static_assert(OFFSET(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes) == MEMORY_ATTRIBUTE32_SET);
static_assert(OFFSET(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == MEMORY_ATTRIBUTE32_CLEAR);
static_assert(OFFSET(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == DXE32_GET_MEMORY_SPACE_DESCRIPTOR);
static_assert(OFFSET(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == DXE32_SET_MEMORY_SPACE_ATTRIBUTES);
// The descriptor's checked members come before its two handles, so their offsets do not depend on
// the pointer width.
static_assert(OFFSET(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, BaseAddress) == GCD_DESCRIPTOR_BASE);
static_assert(OFFSET(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Length) == GCD_DESCRIPTOR_LENGTH);
static_assert(OFFSET(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == GCD_DESCRIPTOR_ATTRIBUTES);
static_assert(OFFSET(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, GcdMemoryType) == GCD_DESCRIPTOR_MEMORY_TYPE);
// Firmware writes a whole descriptor into the caller's buffer, so the buffer must be at least this
// large. It may be larger, hence the <= where the other checks need equality.
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) <= GCD_DESCRIPTOR_BUFFER_SIZE);

// PCI I/O.
static_assert(OFFSET(EFI_PCI_IO_PROTOCOL, Pci.Read) == PCI_IO32_PCI_READ);
static_assert(OFFSET(EFI_PCI_IO_PROTOCOL, Pci.Write) == PCI_IO32_PCI_WRITE);
static_assert(OFFSET(EFI_PCI_IO_PROTOCOL, GetLocation) == PCI_IO32_GET_LOCATION);
// RomSize is a UINT64 even on IA32, so RomImage lies 8 bytes after it, not 4.
static_assert(OFFSET(EFI_PCI_IO_PROTOCOL, RomSize) == PCI_IO32_ROM_SIZE);
static_assert(OFFSET(EFI_PCI_IO_PROTOCOL, RomImage) == PCI_IO32_ROM_IMAGE);

// SMBIOS and Apple's protocols.
static_assert(OFFSET(EFI_SMBIOS_PROTOCOL, GetNext) == SMBIOS32_GET_NEXT);
static_assert(OFFSET(APPLE_PROPERTIES_PROTOCOL, Version) == APPLE_PROPERTIES_VERSION);
static_assert(OFFSET(APPLE_PROPERTIES_PROTOCOL, GetAll) == APPLE_PROPERTIES32_GET_ALL);
static_assert(OFFSET(APPLE_SET_OS_PROTOCOL, Version) == APPLE_SET_OS_VERSION);
static_assert(OFFSET(APPLE_SET_OS_PROTOCOL, SetOsVersion) == APPLE_SET_OS32_SET_VERSION);
static_assert(OFFSET(APPLE_SET_OS_PROTOCOL, SetOsVendor) == APPLE_SET_OS32_SET_VENDOR);

// RNG and measurement.
static_assert(OFFSET(EFI_RNG_PROTOCOL, GetRNG) == RNG32_GET_RNG);
// The TPM and the confidential-computing protocol are held to the same two constants, here and in
// the next three checks, so one offset can serve either protocol. Neither constant may change for
// just one of them.
static_assert(OFFSET(EFI_TCG2_PROTOCOL, GetEventLog) == MEASURE32_GET_EVENT_LOG);
static_assert(OFFSET(EFI_CC_MEASUREMENT_PROTOCOL, GetEventLog) == MEASURE32_GET_EVENT_LOG);
static_assert(OFFSET(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == MEASURE32_HASH_LOG_EXTEND);
static_assert(OFFSET(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent) == MEASURE32_HASH_LOG_EXTEND);
// In the TPM protocol this same slot holds SubmitCommand, so the offset may be used on a
// confidential-computing protocol pointer and on no other.
static_assert(OFFSET(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == CC32_MAP_PCR_TO_MR_INDEX);

// Graphics output.
static_assert(OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL, QueryMode) == GOP32_QUERY_MODE);
static_assert(OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == GOP32_SET_MODE);
static_assert(OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == GOP32_MODE);
// MaxMode, Mode and Info have nothing but UINT32 members before them and keep their offsets in
// both widths. FrameBufferBase comes after a pointer and a UINTN, so it moves: 16 here, 24 with
// 8-byte pointers.
static_assert(OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, MaxMode) == GOP_MODE_MAX_MODE);
static_assert(OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode) == GOP_MODE_MODE);
static_assert(OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == GOP_MODE_INFO);
static_assert(OFFSET(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == GOP_MODE32_FRAME_BUFFER_BASE);

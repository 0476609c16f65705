// Basic UEFI types, status codes and GUIDs, written for this project from the
// UEFI interface as our code uses it. Every firmware function pointer carries
// EFIAPI so that host builds (SysV by default) call host fakes with the same
// convention the firmware uses.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__)
// The attribute is part of the function pointer's type, so a function assigned to a protocol slot
// must carry it too. Without it, arguments would travel in the wrong registers.
#define EFIAPI __attribute__((ms_abi))
#define EFI_SYSV_ABI __attribute__((sysv_abi))
#else
// IA32 firmware uses the plain C convention.
#define EFIAPI
#define EFI_SYSV_ABI
#endif

// Native word: 8 bytes on x86-64 and 4 on IA32, so structures that contain it change layout
// between the two.
typedef uintptr_t UINTN;
typedef intptr_t INTN;
typedef uint64_t UINT64;
typedef int64_t INT64;
typedef uint32_t UINT32;
typedef int32_t INT32;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint8_t UINT8;
typedef int8_t INT8;
typedef char CHAR8;
typedef char16_t CHAR16;
// One byte, as the firmware passes it. Unlike bool it keeps values other than 0 and 1, so test for
// nonzero rather than comparing with 1.
typedef uint8_t BOOLEAN;
typedef void VOID;

typedef UINTN EFI_STATUS;
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
// 64 bits wide even on IA32, where a cast to a pointer drops the upper half.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef UINTN EFI_TPL;

struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

// Comparing bytes is exact here because the structure has no padding: 4 + 2 + 2 + 8 = 16.
inline bool efi_guid_equal(const EFI_GUID &a, const EFI_GUID &b) {
    const UINT8 *x = reinterpret_cast<const UINT8 *>(&a);
    const UINT8 *y = reinterpret_cast<const UINT8 *>(&b);
    for (int i = 0; i < 16; i++)
        if (x[i] != y[i]) return false;
    return true;
}

// Error codes have the top bit of a native word set.
#define EFI_ERROR_BIT ((EFI_STATUS)1 << (sizeof(EFI_STATUS) * 8 - 1))
// EFIERR(14) is 0x800000000000000E with a 64-bit word and 0x8000000E with a 32-bit one, so a
// status must not be stored in a narrower type.
#define EFIERR(n) (EFI_ERROR_BIT | (EFI_STATUS)(n))
// Tests the top bit alone, so warnings count as success here although they differ from
// EFI_SUCCESS.
#define EFI_ERROR(s) ((EFI_ERROR_BIT & (EFI_STATUS)(s)) != 0)

#define EFI_SUCCESS ((EFI_STATUS)0)
#define EFI_LOAD_ERROR EFIERR(1)
#define EFI_INVALID_PARAMETER EFIERR(2)
#define EFI_UNSUPPORTED EFIERR(3)
#define EFI_BAD_BUFFER_SIZE EFIERR(4)
#define EFI_BUFFER_TOO_SMALL EFIERR(5)
#define EFI_NOT_READY EFIERR(6)
#define EFI_DEVICE_ERROR EFIERR(7)
#define EFI_WRITE_PROTECTED EFIERR(8)
#define EFI_OUT_OF_RESOURCES EFIERR(9)
#define EFI_VOLUME_CORRUPTED EFIERR(10)
#define EFI_VOLUME_FULL EFIERR(11)
#define EFI_NO_MEDIA EFIERR(12)
#define EFI_MEDIA_CHANGED EFIERR(13)
#define EFI_NOT_FOUND EFIERR(14)
#define EFI_ACCESS_DENIED EFIERR(15)
#define EFI_NO_RESPONSE EFIERR(16)
#define EFI_NO_MAPPING EFIERR(17)
#define EFI_TIMEOUT EFIERR(18)
#define EFI_NOT_STARTED EFIERR(19)
#define EFI_ALREADY_STARTED EFIERR(20)
#define EFI_ABORTED EFIERR(21)
#define EFI_ICMP_ERROR EFIERR(22)
#define EFI_TFTP_ERROR EFIERR(23)
#define EFI_PROTOCOL_ERROR EFIERR(24)
#define EFI_INCOMPATIBLE_VERSION EFIERR(25)
#define EFI_SECURITY_VIOLATION EFIERR(26)
#define EFI_CRC_ERROR EFIERR(27)
#define EFI_END_OF_MEDIA EFIERR(28)
// The numbers are the firmware's and skip 29 and 30; they must not be renumbered.
#define EFI_END_OF_FILE EFIERR(31)
#define EFI_INVALID_LANGUAGE EFIERR(32)
#define EFI_COMPROMISED_DATA EFIERR(33)
#define EFI_IP_ADDRESS_CONFLICT EFIERR(34)
#define EFI_HTTP_ERROR EFIERR(35)

// Warnings lack the error bit: EFI_WARN_BUFFER_TOO_SMALL is 4, a different status from the error
// EFI_BUFFER_TOO_SMALL.
#define EFI_WARN_UNKNOWN_GLYPH ((EFI_STATUS)1)
#define EFI_WARN_DELETE_FAILURE ((EFI_STATUS)2)
#define EFI_WARN_WRITE_FAILURE ((EFI_STATUS)3)
#define EFI_WARN_BUFFER_TOO_SMALL ((EFI_STATUS)4)
#define EFI_WARN_STALE_DATA ((EFI_STATUS)5)
#define EFI_WARN_FILE_SYSTEM ((EFI_STATUS)6)
#define EFI_WARN_RESET_REQUIRED ((EFI_STATUS)7)

#define EFI_PAGE_SIZE 4096u
#define EFI_PAGE_SHIFT 12
// Rounds up: 4096 gives 1, 4097 gives (4097 + 4095) >> 12 = 2, and 0 gives 0. The size must be at
// most the UINTN maximum minus 4095, or the sum wraps.
#define EFI_SIZE_TO_PAGES(s) (((UINTN)(s) + EFI_PAGE_SIZE - 1) >> EFI_PAGE_SHIFT)

// Values appear in the firmware's memory map, so their order is fixed. EfiConventionalMemory is
// the free memory.
enum EFI_MEMORY_TYPE : UINT32 {
    EfiReservedMemoryType,
    EfiLoaderCode,
    EfiLoaderData,
    EfiBootServicesCode,
    EfiBootServicesData,
    EfiRuntimeServicesCode,
    EfiRuntimeServicesData,
    EfiConventionalMemory,
    EfiUnusableMemory,
    EfiACPIReclaimMemory,
    EfiACPIMemoryNVS,
    EfiMemoryMappedIO,
    EfiMemoryMappedIOPortSpace,
    EfiPalCode,
    EfiPersistentMemory,
    EfiUnacceptedMemoryType,
    EfiMaxMemoryType
};

// Decides how AllocatePages reads its address argument: ignored, upper limit or exact address.
enum EFI_ALLOCATE_TYPE : UINT32 {
    AllocateAnyPages,
    AllocateMaxAddress,
    AllocateAddress,
    MaxAllocateType
};

// Memory attribute bits of a memory descriptor.
#define EFI_MEMORY_UC 0x0000000000000001ull
#define EFI_MEMORY_WC 0x0000000000000002ull
#define EFI_MEMORY_WT 0x0000000000000004ull
#define EFI_MEMORY_WB 0x0000000000000008ull
#define EFI_MEMORY_UCE 0x0000000000000010ull
#define EFI_MEMORY_WP 0x0000000000001000ull
#define EFI_MEMORY_RP 0x0000000000002000ull
#define EFI_MEMORY_XP 0x0000000000004000ull
#define EFI_MEMORY_NV 0x0000000000008000ull
#define EFI_MEMORY_MORE_RELIABLE 0x0000000000010000ull
#define EFI_MEMORY_RO 0x0000000000020000ull
#define EFI_MEMORY_SP 0x0000000000040000ull
#define EFI_MEMORY_CPU_CRYPTO 0x0000000000080000ull
#define EFI_MEMORY_HOT_PLUGGABLE 0x0000000000100000ull
// Marks a region that runtime services still need after ExitBootServices, so the operating system
// has to keep it mapped.
#define EFI_MEMORY_RUNTIME 0x8000000000000000ull

struct EFI_MEMORY_DESCRIPTOR {
    UINT32 Type;
    // Makes the alignment gap explicit, so PhysicalStart sits at offset 8 on IA32 as well.
    UINT32 Pad;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    UINT64 NumberOfPages;
    UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);

#define EFI_MEMORY_DESCRIPTOR_VERSION 1

struct EFI_TABLE_HEADER {
    UINT64 Signature;
    UINT32 Revision;
    UINT32 HeaderSize;
    // Computed over HeaderSize bytes with this field taken as 0, so a changed table needs a new
    // checksum.
    UINT32 CRC32;
    UINT32 Reserved;
};

struct EFI_TIME {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    UINT8 Pad1;
    UINT32 Nanosecond;
    // Minutes, not hours; 2047 means that no time zone is given.
    INT16 TimeZone;
    UINT8 Daylight;
    UINT8 Pad2;
};

struct EFI_TIME_CAPABILITIES {
    UINT32 Resolution;
    UINT32 Accuracy;
    BOOLEAN SetsToZero;
};

// Variable attributes.
#define EFI_VARIABLE_NON_VOLATILE 0x00000001u
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002u
// Must be combined with EFI_VARIABLE_BOOTSERVICE_ACCESS; runtime access alone is rejected.
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004u
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x00000008u
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x00000020u
#define EFI_VARIABLE_APPEND_WRITE 0x00000040u

// Event types and TPLs.
#define EVT_TIMER 0x80000000u
#define EVT_RUNTIME 0x40000000u
#define EVT_NOTIFY_WAIT 0x00000100u
#define EVT_NOTIFY_SIGNAL 0x00000200u
// Already contains the EVT_NOTIFY_SIGNAL bit (0x200 | 0x1), so it is passed as a complete type.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201u
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202u

// A higher level interrupts a lower one; callbacks wait while the current level is equal to or
// above theirs.
#define TPL_APPLICATION 4
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16
#define TPL_HIGH_LEVEL 31

enum EFI_TIMER_DELAY : UINT32 {
    TimerCancel,
    TimerPeriodic,
    TimerRelative
};

enum EFI_INTERFACE_TYPE : UINT32 {
    EFI_NATIVE_INTERFACE
};

// AllHandles ignores both the protocol and the key, ByRegisterNotify uses the key, and ByProtocol
// uses the GUID.
enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
    AllHandles,
    ByRegisterNotify,
    ByProtocol
};

enum EFI_RESET_TYPE : UINT32 {
    EfiResetCold,
    EfiResetWarm,
    EfiResetShutdown,
    EfiResetPlatformSpecific
};

#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001u
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002u
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004u
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008u
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x00000010u
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x00000020u

struct EFI_OPEN_PROTOCOL_INFORMATION_ENTRY {
    EFI_HANDLE AgentHandle;
    EFI_HANDLE ControllerHandle;
    UINT32 Attributes;
    UINT32 OpenCount;
};

struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    // What this points to depends on VendorGuid, so compare the GUID before casting.
    void *VendorTable;
};

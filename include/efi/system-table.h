// The system table, boot services, runtime services and the text console
// protocols that every UEFI program here starts from.
#pragma once

#include "efi/types.h"

// The tables below use pointers to these types, so a declaration is enough and the device path
// header need not be included.
struct EFI_DEVICE_PATH_PROTOCOL;
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// Stored little-endian, so the lowest byte, 0x49, comes first in memory and the bytes read in the
// order of the text.
#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ull      // "IBI SYST"
#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ull     // "BOOTSERV"
#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ull  // "RUNTSERV"

// ---- text console ---------------------------------------------------------

struct EFI_INPUT_KEY {
    // Keys without a character, such as the arrows, report a scan code here and leave UnicodeChar
    // 0; printable keys do the reverse.
    UINT16 ScanCode;
    CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
    EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN extended);
    // Does not block: with no key pending it returns EFI_NOT_READY. To wait, pass WaitForKey to
    // WaitForEvent first.
    EFI_STATUS(EFIAPI *ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key);
    EFI_EVENT WaitForKey;
};

// The firmware keeps this state current as the output calls run; callers read it and make changes
// through the protocol's methods.
struct SIMPLE_TEXT_OUTPUT_MODE {
    INT32 MaxMode;
    INT32 Mode;
    INT32 Attribute;
    INT32 CursorColumn;
    INT32 CursorRow;
    BOOLEAN CursorVisible;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
    EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN extended);
    EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text);
    EFI_STATUS(EFIAPI *TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text);
    // Valid modes run from 0 to Mode->MaxMode - 1, and a number in that range can still be
    // unsupported.
    EFI_STATUS(EFIAPI *QueryMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode, UINTN *columns, UINTN *rows);
    EFI_STATUS(EFIAPI *SetMode)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN mode);
    EFI_STATUS(EFIAPI *SetAttribute)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute);
    EFI_STATUS(EFIAPI *ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self);
    EFI_STATUS(EFIAPI *SetCursorPosition)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row);
    EFI_STATUS(EFIAPI *EnableCursor)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible);
    SIMPLE_TEXT_OUTPUT_MODE *Mode;
};

// Text attributes: foreground in bits 0-3, background in bits 4-6.
#define EFI_BLACK 0x00
#define EFI_BLUE 0x01
#define EFI_GREEN 0x02
#define EFI_CYAN 0x03
#define EFI_RED 0x04
#define EFI_MAGENTA 0x05
#define EFI_BROWN 0x06
#define EFI_LIGHTGRAY 0x07
#define EFI_DARKGRAY 0x08
#define EFI_LIGHTBLUE 0x09
#define EFI_LIGHTGREEN 0x0A
#define EFI_LIGHTCYAN 0x0B
#define EFI_LIGHTRED 0x0C
#define EFI_LIGHTMAGENTA 0x0D
#define EFI_YELLOW 0x0E
#define EFI_WHITE 0x0F
// EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE) is 0x0F | 0x10 = 0x1F. The background must be one of the
// first eight colours, since a value of 8 or more spills past bit 6.
#define EFI_TEXT_ATTR(fg, bg) ((fg) | ((bg) << 4))

// Values for EFI_INPUT_KEY.ScanCode; SCAN_NULL means that the key is described by UnicodeChar.
#define SCAN_NULL 0x0000
#define SCAN_UP 0x0001
#define SCAN_DOWN 0x0002
#define SCAN_ESC 0x0017

// ---- boot services ---------------------------------------------------------

typedef void(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT event, void *context);

// The firmware builds this table and callers reach a service by its offset, so the order and
// number of slots must stay as they are, including the slots that no caller uses.
struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;

    // Returns the previous level, which must be handed to RestoreTPL; nested raises are undone in
    // reverse order.
    EFI_TPL(EFIAPI *RaiseTPL)(EFI_TPL new_tpl);
    void(EFIAPI *RestoreTPL)(EFI_TPL old_tpl);

    // memory is read as well as written: it holds the exact address for AllocateAddress and the
    // upper limit for AllocateMaxAddress. pages counts 4 KiB pages.
    EFI_STATUS(EFIAPI *AllocatePages)(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                      EFI_PHYSICAL_ADDRESS *memory);
    EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    // A map_size that is too small yields EFI_BUFFER_TOO_SMALL and the needed size. Step through
    // the map by descriptor_size, not by sizeof: with a stride of 48, entry 2 starts at byte 96,
    // not 80.
    EFI_STATUS(EFIAPI *GetMemoryMap)(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                     UINTN *descriptor_size, UINT32 *descriptor_version);
    EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE pool_type, UINTN size, void **buffer);
    EFI_STATUS(EFIAPI *FreePool)(void *buffer);

    // notify runs at notify_tpl, so code that shares data with it must raise to at least that
    // level while touching the data.
    EFI_STATUS(EFIAPI *CreateEvent)(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, void *context,
                                    EFI_EVENT *event);
    // trigger_time is in 100 ns units: 10000000 is one second.
    EFI_STATUS(EFIAPI *SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time);
    // Must be called at TPL_APPLICATION; index receives the position of the event that fired.
    EFI_STATUS(EFIAPI *WaitForEvent)(UINTN count, EFI_EVENT *events, UINTN *index);
    EFI_STATUS(EFIAPI *SignalEvent)(EFI_EVENT event);
    EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT event);
    EFI_STATUS(EFIAPI *CheckEvent)(EFI_EVENT event);

    // A handle that holds null on entry makes the firmware create a new one and store it there.
    EFI_STATUS(EFIAPI *InstallProtocolInterface)(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                                 void *interface);
    EFI_STATUS(EFIAPI *ReinstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID *protocol, void *old_interface,
                                                   void *new_interface);
    EFI_STATUS(EFIAPI *UninstallProtocolInterface)(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface);
    EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
    // Holds its slot so that the members after it keep their offsets.
    void *Reserved;
    EFI_STATUS(EFIAPI *RegisterProtocolNotify)(const EFI_GUID *protocol, EFI_EVENT event, void **registration);
    // buffer_size is in bytes, and the caller supplies the buffer; LocateHandleBuffer allocates
    // one instead.
    EFI_STATUS(EFIAPI *LocateHandle)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol, void *search_key,
                                     UINTN *buffer_size, EFI_HANDLE *buffer);
    // On success device_path is advanced to the part that the found device does not cover, so pass
    // a copy of the pointer if the start is still needed.
    EFI_STATUS(EFIAPI *LocateDevicePath)(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **device_path,
                                         EFI_HANDLE *device);
    // Installing a null table removes the entry for that GUID.
    EFI_STATUS(EFIAPI *InstallConfigurationTable)(const EFI_GUID *guid, void *table);

    // With a source_buffer the image is taken from memory; without one it is read through
    // device_path. EFI_SECURITY_VIOLATION can come with a valid image handle, which then still has
    // to be unloaded.
    EFI_STATUS(EFIAPI *LoadImage)(BOOLEAN boot_policy, EFI_HANDLE parent_image_handle,
                                  EFI_DEVICE_PATH_PROTOCOL *device_path, void *source_buffer, UINTN source_size,
                                  EFI_HANDLE *image_handle);
    EFI_STATUS(EFIAPI *StartImage)(EFI_HANDLE image_handle, UINTN *exit_data_size, CHAR16 **exit_data);
    EFI_STATUS(EFIAPI *Exit)(EFI_HANDLE image_handle, EFI_STATUS exit_status, UINTN exit_data_size, CHAR16 *exit_data);
    EFI_STATUS(EFIAPI *UnloadImage)(EFI_HANDLE image_handle);
    // map_key must match the current memory map. An allocation after GetMemoryMap makes the key
    // stale and the call fails, so the map has to be fetched again before retrying. After success
    // the boot services are gone.
    EFI_STATUS(EFIAPI *ExitBootServices)(EFI_HANDLE image_handle, UINTN map_key);

    EFI_STATUS(EFIAPI *GetNextMonotonicCount)(UINT64 *count);
    EFI_STATUS(EFIAPI *Stall)(UINTN microseconds);
    // timeout is in seconds, and 0 turns the watchdog off.
    EFI_STATUS(EFIAPI *SetWatchdogTimer)(UINTN timeout, UINT64 watchdog_code, UINTN data_size, CHAR16 *watchdog_data);

    EFI_STATUS(EFIAPI *ConnectController)(EFI_HANDLE controller, EFI_HANDLE *driver_image,
                                          EFI_DEVICE_PATH_PROTOCOL *remaining_device_path, BOOLEAN recursive);
    EFI_STATUS(EFIAPI *DisconnectController)(EFI_HANDLE controller, EFI_HANDLE driver_image, EFI_HANDLE child);

    EFI_STATUS(EFIAPI *OpenProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface,
                                     EFI_HANDLE agent_handle, EFI_HANDLE controller_handle, UINT32 attributes);
    EFI_STATUS(EFIAPI *CloseProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent_handle,
                                      EFI_HANDLE controller_handle);
    // The entries array comes from the pool, and the caller frees it with FreePool.
    EFI_STATUS(EFIAPI *OpenProtocolInformation)(EFI_HANDLE handle, const EFI_GUID *protocol,
                                                EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **entries, UINTN *count);

    EFI_STATUS(EFIAPI *ProtocolsPerHandle)(EFI_HANDLE handle, EFI_GUID ***protocols, UINTN *count);
    // The firmware allocates the handle array, and the caller releases it with FreePool; count is
    // in handles, not bytes.
    EFI_STATUS(EFIAPI *LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol,
                                           void *search_key, UINTN *count, EFI_HANDLE **buffer);
    // Returns the first matching interface without telling which handle carries it.
    EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *protocol, void *registration, void **interface);
    // Both take (handle pointer or handle, then GUID pointer / interface pairs, NULL-terminated).
    EFI_STATUS(EFIAPI *InstallMultipleProtocolInterfaces)(EFI_HANDLE *handle, ...);
    // Takes the handle by value, whereas the install call takes a pointer because it may create
    // the handle.
    EFI_STATUS(EFIAPI *UninstallMultipleProtocolInterfaces)(EFI_HANDLE handle, ...);

    EFI_STATUS(EFIAPI *CalculateCrc32)(const void *data, UINTN size, UINT32 *crc);

    // Overlapping source and destination are allowed, as with memmove.
    void(EFIAPI *CopyMem)(void *destination, const void *source, UINTN length);
    // The size comes before the value, the reverse of memset.
    void(EFIAPI *SetMem)(void *buffer, UINTN size, UINT8 value);

    EFI_STATUS(EFIAPI *CreateEventEx)(UINT32 type, EFI_TPL notify_tpl, EFI_EVENT_NOTIFY notify, const void *context,
                                      const EFI_GUID *event_group, EFI_EVENT *event);
};

// ---- runtime services ------------------------------------------------------

struct EFI_CAPSULE_HEADER;

// These services outlive ExitBootServices, unlike the boot services.
struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;

    EFI_STATUS(EFIAPI *GetTime)(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities);
    EFI_STATUS(EFIAPI *SetTime)(EFI_TIME *time);
    EFI_STATUS(EFIAPI *GetWakeupTime)(BOOLEAN *enabled, BOOLEAN *pending, EFI_TIME *time);
    EFI_STATUS(EFIAPI *SetWakeupTime)(BOOLEAN enable, EFI_TIME *time);

    EFI_STATUS(EFIAPI *SetVirtualAddressMap)(UINTN map_size, UINTN descriptor_size, UINT32 descriptor_version,
                                             EFI_MEMORY_DESCRIPTOR *virtual_map);
    EFI_STATUS(EFIAPI *ConvertPointer)(UINTN debug_disposition, void **address);

    // data_size is the buffer's size in bytes on entry and the variable's size on return;
    // EFI_BUFFER_TOO_SMALL reports the size needed.
    EFI_STATUS(EFIAPI *GetVariable)(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *data_size,
                                    void *data);
    // Walks the variables: start with an empty name, then pass back the name and vendor from the
    // previous call until EFI_NOT_FOUND.
    EFI_STATUS(EFIAPI *GetNextVariableName)(UINTN *name_size, CHAR16 *name, EFI_GUID *vendor);
    // A data_size of 0 without the append attribute deletes the variable.
    EFI_STATUS(EFIAPI *SetVariable)(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes, UINTN data_size,
                                    const void *data);

    EFI_STATUS(EFIAPI *GetNextHighMonotonicCount)(UINT32 *high_count);
    void(EFIAPI *ResetSystem)(EFI_RESET_TYPE type, EFI_STATUS status, UINTN data_size, const void *data);

    EFI_STATUS(EFIAPI *UpdateCapsule)(EFI_CAPSULE_HEADER **capsules, UINTN count, EFI_PHYSICAL_ADDRESS scatter_list);
    EFI_STATUS(EFIAPI *QueryCapsuleCapabilities)(EFI_CAPSULE_HEADER **capsules, UINTN count, UINT64 *max_size,
                                                 EFI_RESET_TYPE *reset_type);
    EFI_STATUS(EFIAPI *QueryVariableInfo)(UINT32 attributes, UINT64 *max_storage, UINT64 *remaining_storage,
                                          UINT64 *max_variable_size);
};

// ---- system table ----------------------------------------------------------

struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16 *FirmwareVendor;
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
    EFI_RUNTIME_SERVICES *RuntimeServices;
    EFI_BOOT_SERVICES *BootServices;
    UINTN NumberOfTableEntries;
    // An unsorted array of NumberOfTableEntries items, searched by GUID.
    EFI_CONFIGURATION_TABLE *ConfigurationTable;
};

#if UINTPTR_MAX == 0xffffffffffffffffu
// 24 bytes of header, 8 for the vendor pointer, 4 + 4 of padding for the revision, then ten 8-byte
// members: 40 + 80 = 120.
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
// 43 slots, counting Reserved, follow the 24-byte header: 24 + 43 * 8 = 368 = 0x170. A dropped or
// added slot breaks this.
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 0x170);
// 13 pointers after the header: 24 + 13 * 8 = 128 = 0x80.
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 0x80);
#endif

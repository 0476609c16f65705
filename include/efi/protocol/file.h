// Simple file system and file protocols.
#pragma once

#include "efi/protocol-guid.h"
#include "efi/types.h"

inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Passed as information_type to GetInfo or SetInfo to choose the record that the buffer holds.
inline constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr EFI_GUID EFI_FILE_SYSTEM_INFO_ID = {
    0x09576e93, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

#define EFI_FILE_MODE_READ 0x0000000000000001ull
#define EFI_FILE_MODE_WRITE 0x0000000000000002ull
// Valid only together with read and write, so creating a file takes 0x8000000000000003.
#define EFI_FILE_MODE_CREATE 0x8000000000000000ull

#define EFI_FILE_READ_ONLY 0x01ull
#define EFI_FILE_HIDDEN 0x02ull
#define EFI_FILE_SYSTEM 0x04ull
#define EFI_FILE_RESERVED 0x08ull
#define EFI_FILE_DIRECTORY 0x10ull
#define EFI_FILE_ARCHIVE 0x20ull
// 0x01 + 0x02 + 0x04 + 0x10 + 0x20 = 0x37, which leaves out the reserved bit 0x08.
#define EFI_FILE_VALID_ATTR 0x37ull

struct EFI_FILE_INFO {
    UINT64 Size;  // of this record, FileName's NUL included
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    CHAR16 FileName[];
};
// Three 8-byte sizes, three 16-byte times and the attribute make 24 + 48 + 8 = 80. The name
// "a.txt" adds six CHAR16 with its NUL, for a Size of 92.
static_assert(__builtin_offsetof(EFI_FILE_INFO, FileName) == 80);

struct EFI_FILE_PROTOCOL;
typedef EFI_FILE_PROTOCOL EFI_FILE;

struct EFI_FILE_PROTOCOL {
    UINT64 Revision;
    // attributes matters only when the call creates the file.
    EFI_STATUS(EFIAPI *Open)(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle, const CHAR16 *file_name,
                             UINT64 open_mode, UINT64 attributes);
    EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *self);
    // Closes the handle even when the deletion fails, so self must not be used or closed
    // afterwards.
    EFI_STATUS(EFIAPI *Delete)(EFI_FILE_PROTOCOL *self);
    // *buffer_size is the room on entry and the bytes read on return; 0 marks the end. On a
    // directory, a call returns one EFI_FILE_INFO entry instead of raw bytes.
    EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, void *buffer);
    EFI_STATUS(EFIAPI *Write)(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, const void *buffer);
    EFI_STATUS(EFIAPI *GetPosition)(EFI_FILE_PROTOCOL *self, UINT64 *position);
    EFI_STATUS(EFIAPI *SetPosition)(EFI_FILE_PROTOCOL *self, UINT64 position);
    // When the buffer is too small, EFI_BUFFER_TOO_SMALL comes back with the needed size in
    // *buffer_size, so callers can allocate and retry.
    EFI_STATUS(EFIAPI *GetInfo)(EFI_FILE_PROTOCOL *self, const EFI_GUID *information_type, UINTN *buffer_size,
                                void *buffer);
    EFI_STATUS(EFIAPI *SetInfo)(EFI_FILE_PROTOCOL *self, const EFI_GUID *information_type, UINTN buffer_size,
                                const void *buffer);
    EFI_STATUS(EFIAPI *Flush)(EFI_FILE_PROTOCOL *self);
    // Revision 2 members follow in the firmware's table; nothing here uses them.
    void *OpenEx;
    void *ReadEx;
    void *WriteEx;
    void *FlushEx;
};

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    UINT64 Revision;
    EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
};
EFI_PROTOCOL_GUID_OF(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);

// Devicetree fixup protocol: the firmware adds its memory reservations and
// other fix-ups to a flattened devicetree in a caller's buffer.
#pragma once

#include "efi/protocol-guid.h"
#include "efi/types.h"

inline constexpr EFI_GUID EFI_DT_FIXUP_PROTOCOL_GUID = {
    0xe617d64c, 0xfe08, 0x46da, {0xf4, 0xdc, 0xbb, 0xd5, 0x87, 0x0c, 0x73, 0x00}};

#define EFI_DT_APPLY_FIXUPS 0x00000001u
#define EFI_DT_RESERVE_MEMORY 0x00000002u
#define EFI_DT_INSTALL_TABLE 0x00000004u

struct EFI_DT_FIXUP_PROTOCOL {
    UINT64 Revision;
    // *buffer_size: the buffer's size in; on EFI_BUFFER_TOO_SMALL the size needed.
    EFI_STATUS(EFIAPI *Fixup)(EFI_DT_FIXUP_PROTOCOL *self, void *fdt, UINTN *buffer_size, UINT32 flags);
};
EFI_PROTOCOL_GUID_OF(EFI_DT_FIXUP_PROTOCOL, EFI_DT_FIXUP_PROTOCOL_GUID);

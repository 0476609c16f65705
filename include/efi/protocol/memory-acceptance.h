// Protocol through which an OS loader tells the firmware that it handles
// unaccepted memory itself, so that the firmware leaves such memory unaccepted
// in the memory map instead of accepting all of it before ExitBootServices.
#pragma once

#include "efi/protocol-guid.h"
#include "efi/types.h"

inline constexpr EFI_GUID EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID = {
    0xc5a010fe, 0x38a7, 0x4531, {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};

struct EFI_MEMORY_ACCEPTANCE_PROTOCOL {
    EFI_STATUS(EFIAPI *AllowUnacceptedMemory)(EFI_MEMORY_ACCEPTANCE_PROTOCOL *self);
};
EFI_PROTOCOL_GUID_OF(EFI_MEMORY_ACCEPTANCE_PROTOCOL, EFI_MEMORY_ACCEPTANCE_PROTOCOL_GUID);

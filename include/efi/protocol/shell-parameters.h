/*
 * Declares the interface through which a UEFI shell hands a program its split command line and its
 * standard streams.
 */
#pragma once

#include "efi/protocol-guid.h"
#include "efi/types.h"

inline constexpr EFI_GUID EFI_SHELL_PARAMETERS_PROTOCOL_GUID = {
    0x752f3136, 0x4e16, 0x4fdc, {0xa2, 0x2a, 0xe5, 0xf4, 0x68, 0x12, 0xf4, 0xca}};

struct EFI_SHELL_PARAMETERS_PROTOCOL {
    CHAR16 **Argv;
    UINTN Argc;
    void *StdIn;
    void *StdOut;
    void *StdErr;
};
EFI_PROTOCOL_GUID_OF(EFI_SHELL_PARAMETERS_PROTOCOL, EFI_SHELL_PARAMETERS_PROTOCOL_GUID);

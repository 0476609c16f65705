// Legacy console control protocol: older firmware switches its console
// between text and graphics through it.
#pragma once

#include "efi/protocol-guid.h"
#include "efi/types.h"

inline constexpr EFI_GUID EFI_CONSOLE_CONTROL_PROTOCOL_GUID = {
    0xf42f7782, 0x012e, 0x4c12, {0x99, 0x56, 0x49, 0xf9, 0x43, 0x04, 0xf7, 0x21}};

// The fixed UINT32 base keeps the enum at four bytes, the size GetMode writes through its pointer.
// The last enumerator is a bound, not a mode to set.
enum EFI_CONSOLE_CONTROL_SCREEN_MODE : UINT32 {
    EfiConsoleControlScreenText,
    EfiConsoleControlScreenGraphics,
    EfiConsoleControlScreenMaxValue,
};

struct EFI_CONSOLE_CONTROL_PROTOCOL {
    EFI_STATUS(EFIAPI *GetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode,
                                BOOLEAN *graphics_exists, BOOLEAN *std_in_locked);
    EFI_STATUS(EFIAPI *SetMode)(EFI_CONSOLE_CONTROL_PROTOCOL *self, EFI_CONSOLE_CONTROL_SCREEN_MODE mode);
    EFI_STATUS(EFIAPI *LockStdIn)(EFI_CONSOLE_CONTROL_PROTOCOL *self, CHAR16 *password);
};
EFI_PROTOCOL_GUID_OF(EFI_CONSOLE_CONTROL_PROTOCOL, EFI_CONSOLE_CONTROL_PROTOCOL_GUID);

// The PE entry point: 64-bit firmware calls it with the UEFI convention.
#include "efi-main.h"

extern "C" EFI_STATUS EFIAPI pe_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *firmware_table) {
    efi_stub_entry(image, firmware_table, nullptr);
}

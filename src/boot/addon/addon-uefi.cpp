// The add-on stub: the image that the unified image builder puts add-on
// sections onto. Add-ons are loaded only to read their sections and are never
// started, so the entry point refuses to run.
#include "boot/identity.h"
#include "efi/efi.h"

__attribute__((used, section(".sbat"))) static const SectionText addon_sbat{STUB_SBAT_TEXT};

extern "C" EFI_STATUS EFIAPI addon_entry_point(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
    return EFI_UNSUPPORTED;
}

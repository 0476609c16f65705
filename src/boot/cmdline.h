// Settlement of the kernel command line from the boot loader's line, the
// embedded .cmdline section, add-on extras and an SMBIOS OEM string. Every
// line not taken from the signed image itself is measured before use.
#pragma once

#include "boot/measurement-state.h"
#include "boot/pe.h"
#include "efi/efi.h"
#include "efi/protocol/loaded-image.h"

// OEM string whose value extends the command line.
#define SMBIOS_CMDLINE_EXTRA_KEY "io.vostrel.stub.kernel-cmdline-extra"

// In place: leading and trailing blanks go, every other blank (a unit of at
// most 0x20, or 0x7F) becomes one space.
void cmdline_clean_whitespace(CHAR16 *cmdline);

// Decides between the loader's line (*cmdline, already cleaned, owned) and
// .cmdline, under Secure Boot and confidential-guest rules; a kept loader line
// is measured and its flag folded into *parameters_state.
void settle_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[], CHAR16 **cmdline,
                         MeasurementState *parameters_state);

// Appends a copy of `extra` (cleaned, measured) to *cmdline with one blank;
// an absent or empty extra is skipped.
void cmdline_append_extra(CHAR16 **cmdline, const CHAR16 *extra, MeasurementState *parameters_state);

// The same with the value of the SMBIOS OEM string SMBIOS_CMDLINE_EXTRA_KEY.
void cmdline_append_smbios_extra(CHAR16 **cmdline, MeasurementState *parameters_state);

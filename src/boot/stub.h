// The unified image stub's entry point and main flow.
#pragma once

#include "boot/addons.h"
#include "boot/devicetree.h"
#include "boot/initrd.h"
#include "boot/measurement-state.h"
#include "boot/pe.h"
#include "efi/efi.h"
#include "efi/protocol/loaded-image.h"

// The PE entry point.
extern "C" EFI_STATUS EFIAPI stub_entry_point(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

// The main flow; returns when the kernel image could not be started or came
// back, or when a step before it failed.
EFI_STATUS run(EFI_HANDLE image);

// Command line and profile number from the shell's arguments or the load
// options. *ret_cmdline is NULL or a pool string owned by the caller;
// *ret_profile is 0 unless an "@N" argument selects a profile.
EFI_STATUS process_arguments(EFI_HANDLE image, EFI_LOADED_IMAGE_PROTOCOL *loaded_image, CHAR16 **ret_cmdline,
                             uint32_t *ret_profile);

// A shell argument that is exactly '@' and decimal digits of a value below
// 2^32.
bool parse_profile_from_argument(const CHAR16 *arg, uint32_t *ret_profile);

// Load options that start with '@', decimal digits (a value below 2^32) and a
// NUL or one blank: sets the profile and replaces *cmdline (freed) with a copy
// of the rest.
bool parse_profile_from_cmdline(CHAR16 **cmdline, uint32_t *ret_profile);

// Base sections, with profile `profile` over them, into `sections` (which the
// caller cleared). EFI_NOT_FOUND when there is no .orvix section.
EFI_STATUS find_sections(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, uint32_t profile,
                         SectionSpan sections[UNIFIED_SECTION_COUNT]);

// Slots 0 and 1: the .ucode and .initrd sections, in place, when present.
void lookup_embedded_initrds(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                             iovec initrds[N_INITRD_SLOTS]);

// Installs the .dtbauto section the lookup chose, else the .dtb section, as
// the devicetree table; a failure is logged and the boot goes on.
void install_embedded_devicetree(EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[],
                                 DtInstallState *state);

// Installs each add-on devicetree in turn and measures it into PCR 12,
// folding the flag into *parameters_state. An add-on that cannot be measured
// is taken back out (the table it replaced is put back) and ends the step.
void install_addon_devicetrees(const AddonBlob *addons, size_t n_addons, DtInstallState *state,
                               MeasurementState *parameters_state);

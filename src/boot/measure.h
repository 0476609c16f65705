// Measurements into the TPM and the confidential-computing registers. The
// firmware computes every digest; the stub only says what and where.
#pragma once

#include "boot/measurement-state.h"
#include "boot/pe.h"
#include "efi/efi.h"
#include "efi/protocol/loaded-image.h"
#include "efi/protocol/tcg2.h"

#define TPM2_PCR_KERNEL_BOOT 11u    // sections
#define TPM2_PCR_KERNEL_CONFIG 12u  // command lines, credentials, add-ons, profile
#define TPM2_PCR_SYSEXTS 13u        // system extensions

#define TAG_PROFILE 0x13aed6dbu
#define TAG_DTB_ADDON 0x6c46f751u
#define TAG_UCODE_ADDON 0xdac08e1au
#define TAG_INITRD_ADDON 0x49dffe0fu

// The TCG2 protocol when the firmware has one and it reports a TPM, else NULL.
EFI_TCG2_PROTOCOL *tcg2_protocol_if_present(void);

// Each operation writes *ret_measured only when it returns EFI_SUCCESS: true
// when the event reached at least one register.

// EV_IPL event: first to the CC measurement protocol (when it logs in TCG 2
// format), then to the TPM. pcrindex UINT32_MAX measures nothing; otherwise
// the description is required. ret_measured may be NULL.
EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, EFI_PHYSICAL_ADDRESS buffer, size_t buffer_size,
                             const CHAR16 *description, bool *ret_measured);
// The command line with its NUL into PCR 12, described by itself; a failure
// is logged and returned.
EFI_STATUS tpm_log_load_options(const CHAR16 *cmdline, bool *ret_measured);
// EV_IPL event into PCR 11 with an 8-bit description.
EFI_STATUS tpm_log_kernel_image_event(EFI_PHYSICAL_ADDRESS buffer, size_t buffer_size, const char *description,
                                      bool *ret_measured);
// EV_EVENT_TAG event, TPM only. pcrindex UINT32_MAX measures nothing;
// otherwise the description is required.
EFI_STATUS tpm_log_tagged_event(uint32_t pcrindex, EFI_PHYSICAL_ADDRESS buffer, size_t buffer_size, uint32_t tag,
                                const CHAR16 *description, bool *ret_measured);

// Every present section but .pcrsig into PCR 11, name (with its NUL) then
// contents, in section-list order; the sections state (NOTHING_YET: none
// present, COMPLETE: all measured, INCOMPLETE otherwise).
MeasurementState measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[]);

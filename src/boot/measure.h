// Measurements into the TPM and the confidential-computing registers.
#pragma once

#include "boot/pe.h"
#include "efi/efi.h"
#include "efi/protocol/loaded-image.h"

#define TPM2_PCR_KERNEL_BOOT 11u   // sections
#define TPM2_PCR_KERNEL_CONFIG 12u // command lines, credentials, add-ons, profile
#define TPM2_PCR_SYSEXTS 13u       // system extensions

#define TAG_PROFILE 0x13aed6dbu
#define TAG_DTB_ADDON 0x6c46f751u
#define TAG_UCODE_ADDON 0xdac08e1au
#define TAG_INITRD_ADDON 0x49dffe0fu

// Each operation writes *ret_measured only when it returns EFI_SUCCESS: true
// when the event reached at least one register.
EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, EFI_PHYSICAL_ADDRESS buffer, size_t buffer_size,
                             const CHAR16 *description, bool *ret_measured);
EFI_STATUS tpm_log_load_options(const CHAR16 *cmdline, bool *ret_measured);
EFI_STATUS tpm_log_kernel_image_event(EFI_PHYSICAL_ADDRESS buffer, size_t buffer_size, const char *description,
                                      bool *ret_measured);
EFI_STATUS tpm_log_tagged_event(uint32_t pcrindex, EFI_PHYSICAL_ADDRESS buffer, size_t buffer_size, uint32_t tag,
                                const CHAR16 *description, bool *ret_measured);

// Every present section but .pcrsig into PCR 11; the sections state.
int measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[]);

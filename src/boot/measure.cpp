#include "boot/measure.h"

#include "boot/log.h"
#include "fundamental/string-util.h"

// Nothing is measured yet: every operation succeeds with measured false, as
// on a machine without a TPM.

EFI_STATUS tpm_log_ipl_event(uint32_t pcrindex, EFI_PHYSICAL_ADDRESS buffer, size_t buffer_size,
                             const CHAR16 *description, bool *ret_measured) {
    stub_assert(description || pcrindex == UINT32_MAX);
    if (ret_measured) *ret_measured = false;
    return EFI_SUCCESS;
}

EFI_STATUS tpm_log_load_options(const CHAR16 *cmdline, bool *ret_measured) {
    return tpm_log_ipl_event(TPM2_PCR_KERNEL_CONFIG, (EFI_PHYSICAL_ADDRESS)(uintptr_t)cmdline,
                             cmdline ? (str16_len(cmdline) + 1) * sizeof(CHAR16) : 0, cmdline,
                             ret_measured);
}

EFI_STATUS tpm_log_kernel_image_event(EFI_PHYSICAL_ADDRESS buffer, size_t buffer_size, const char *description,
                                      bool *ret_measured) {
    stub_assert(description);
    if (ret_measured) *ret_measured = false;
    return EFI_SUCCESS;
}

EFI_STATUS tpm_log_tagged_event(uint32_t pcrindex, EFI_PHYSICAL_ADDRESS buffer, size_t buffer_size, uint32_t tag,
                                const CHAR16 *description, bool *ret_measured) {
    stub_assert(description || pcrindex == UINT32_MAX);
    if (ret_measured) *ret_measured = false;
    return EFI_SUCCESS;
}

int measure_sections(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, const SectionSpan sections[]) {
    stub_assert(loaded_image);
    for (size_t i = 0; i < _UNIFIED_SECTION_MAX; i++)
        if (i != UNIFIED_SECTION_PCRSIG && sections[i].memory_size > 0) return 0;
    return -1;
}

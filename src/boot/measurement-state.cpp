#include "boot/measurement-state.h"

#include "boot/efivars.h"
#include "efi/guids.h"

#define TPM2_PCR_KERNEL_BOOT 11u
#define TPM2_PCR_KERNEL_CONFIG 12u
#define TPM2_PCR_SYSEXTS 13u

void export_pcr_variables(const MeasurementStates *states) {
    if (states->sections == MeasurementState::COMPLETE)
        (void)efivar_set_uint64_str16(&LOADER_VARIABLE_GUID, u"StubPcrKernelImage", TPM2_PCR_KERNEL_BOOT);
    if (states->parameters == MeasurementState::COMPLETE)
        (void)efivar_set_uint64_str16(&LOADER_VARIABLE_GUID, u"StubPcrKernelParameters", TPM2_PCR_KERNEL_CONFIG);
    if (states->sysext == MeasurementState::COMPLETE)
        (void)efivar_set_uint64_str16(&LOADER_VARIABLE_GUID, u"StubPcrInitRDSysExts", TPM2_PCR_SYSEXTS);
    if (states->confext == MeasurementState::COMPLETE)
        (void)efivar_set_uint64_str16(&LOADER_VARIABLE_GUID, u"StubPcrInitRDConfExts", TPM2_PCR_KERNEL_CONFIG);
}

// PCR reads through the TPM's Command Response Buffer interface, after the
// firmware is gone: the kernel talks to the TPM itself.
#pragma once

#include <stdint.h>

#include "tests/testkernel/report.h"

// Physical base of the CRB registers of locality 0 on PC platforms.
constexpr uint64_t TPM_CRB_BASE = 0xfed40000;

enum tpm_read_result {
    TPM_ABSENT,
    TPM_READ,
    TPM_FAILED
};

// TPM2_PCR_Read of one SHA-256 PCR. TPM_FAILED when a CRB TPM is there but
// the read did not succeed; *failure then names the step.
tpm_read_result tpm_crb_read_pcr_sha256(const physical_reader &memory, uint32_t pcr, uint8_t digest[32],
                                        const char **failure);

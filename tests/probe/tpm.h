// The TPM part of the report: the crypto-agile event log as the firmware
// hands it out, and the SHA-256 values of the PCRs the boot path extends.
#pragma once

#include "efi/efi.h"

void probe_report_tpm(EFI_BOOT_SERVICES *boot_services);

// Whether the stub runs in a confidential virtual machine (AMD SEV, SEV-ES,
// SEV-SNP, Intel TDX, or a Hyper-V partition isolated with SNP or TDX), judged
// from processor identification alone. Such a guest must not trust what the
// host controls: the boot loader's line under Secure Boot, the SMBIOS tables.
#pragma once

#include <stdint.h>

// Hyper-V isolation types asked for.
#define HYPERV_ISOLATION_TYPE_SNP 2u
#define HYPERV_ISOLATION_TYPE_TDX 3u

bool confidential_guest_detect(void);

// Whether the hypervisor is Hyper-V and reports an isolated partition of
// `isolation_type`.
bool hyperv_isolation_matches(uint32_t isolation_type);

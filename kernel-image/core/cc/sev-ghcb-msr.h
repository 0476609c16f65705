// The GHCB MSR protocol of SEV-ES and SEV-SNP guests: the request and
// response codes and one exchange with the hypervisor. Shared by the SEV
// files of this folder; nothing outside it speaks the protocol directly.
#pragma once

#include <stdint.h>

// GHCB MSR protocol codes (bits 11:0).
enum : uint64_t {
    GHCB_MSR_SEV_INFO_RESP = 0x001,
    GHCB_MSR_SEV_INFO_REQ = 0x002,
    GHCB_MSR_CPUID_REQ = 0x004,
    GHCB_MSR_CPUID_RESP = 0x005,
    GHCB_MSR_REG_GPA_REQ = 0x012,
    GHCB_MSR_REG_GPA_RESP = 0x013,
    GHCB_MSR_PSC_REQ = 0x014,
    GHCB_MSR_PSC_RESP = 0x015,
    GHCB_MSR_VMPL_REQ = 0x016,
    GHCB_MSR_VMPL_RESP = 0x017,
    GHCB_MSR_HV_FEATURES_REQ = 0x080,
    GHCB_MSR_HV_FEATURES_RESP = 0x081,
    GHCB_MSR_TERM_REQ = 0x100,
};
constexpr uint64_t GHCB_MSR_CODE = 0xfff;

// Writes `request` to the GHCB MSR, exits to the hypervisor and returns the
// MSR's value on return.
uint64_t ghcb_msr_exchange(uint64_t request);

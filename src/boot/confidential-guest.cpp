#include "boot/confidential-guest.h"

#include "boot/cpu.h"

#define CPUID_HYPERVISOR_PRESENT (1u << 31)
#define CPUID_AMD_SEV_SUPPORTED (1u << 1)
#define MSR_AMD64_SEV_STATUS 0xC0010131u
#define SEV_STATUS_ENABLED_MASK 0x7u  // SEV, SEV-ES, SEV-SNP

#define HYPERV_LEAF_VENDOR 0x40000000u
#define HYPERV_LEAF_FEATURES 0x40000003u
#define HYPERV_LEAF_ISOLATION 0x4000000Cu
#define HYPERV_LEAF_MIN 0x40000005u
#define HYPERV_LEAF_MAX 0x4000FFFFu
// Partition privilege flags: isolation (bit 22) without the config-access
// privilege that only the root partition has (bit 12).
#define HYPERV_ISOLATION_PRIVILEGE_MASK 0x401000u
#define HYPERV_ISOLATION_PRIVILEGE 0x400000u

// Compares the 12 characters held in three registers, in the order given.
static bool vendor_is(uint32_t r1, uint32_t r2, uint32_t r3, const char (&expected)[13]) {
    // Each register holds four characters, lowest byte first. Callers choose the order: the
    // processor and TDX names run EBX, EDX, ECX, the Hyper-V one EBX, ECX, EDX.
    const uint32_t regs[3] = {r1, r2, r3};
    for (int i = 0; i < 12; i++)
        if ((char)(regs[i / 4] >> (8 * (i % 4))) != expected[i]) return false;
    return true;
}

bool hyperv_isolation_matches(uint32_t isolation_type) {
    CpuidResult vendor = cpuid(HYPERV_LEAF_VENDOR);
    if (vendor.eax < HYPERV_LEAF_MIN || vendor.eax > HYPERV_LEAF_MAX) return false;
    if (!vendor_is(vendor.ebx, vendor.ecx, vendor.edx, "Microsoft Hv")) return false;

    if ((cpuid(HYPERV_LEAF_FEATURES).ebx & HYPERV_ISOLATION_PRIVILEGE_MASK) != HYPERV_ISOLATION_PRIVILEGE) return false;

    return (cpuid(HYPERV_LEAF_ISOLATION).ebx & 0xFu) == isolation_type;
}

static bool amd_sev_guest(void) {
    // Leaf 0x8000001F means something only if the highest extended leaf reaches it.
    if (cpuid(0x80000000u).eax < 0x8000001Fu) return false;
    if (!(cpuid(0x8000001Fu).eax & CPUID_AMD_SEV_SUPPORTED)) return hyperv_isolation_matches(HYPERV_ISOLATION_TYPE_SNP);
    // The MSR is read only after CPUID has reported SEV, because reading an unimplemented MSR
    // faults.
    return (cpu->read_msr(MSR_AMD64_SEV_STATUS) & SEV_STATUS_ENABLED_MASK) != 0;
}

static bool intel_tdx_guest(uint32_t max_basic_leaf) {
    if (max_basic_leaf < 0x21u) return false;
    CpuidResult tdx = cpuid(0x21u, 0);
    if (vendor_is(tdx.ebx, tdx.edx, tdx.ecx, "IntelTDX    ")) return true;
    return hyperv_isolation_matches(HYPERV_ISOLATION_TYPE_TDX);
}

bool confidential_guest_detect(void) {
    uint32_t max_basic_leaf = cpuid(0).eax;
    if (max_basic_leaf == 0) return false;
    if (!(cpuid(1).ecx & CPUID_HYPERVISOR_PRESENT)) return false;

    CpuidResult vendor = cpuid(0, 0);
    if (vendor_is(vendor.ebx, vendor.edx, vendor.ecx, "AuthenticAMD")) return amd_sev_guest();
    if (vendor_is(vendor.ebx, vendor.edx, vendor.ecx, "GenuineIntel")) return intel_tdx_guest(max_basic_leaf);
    return false;
}

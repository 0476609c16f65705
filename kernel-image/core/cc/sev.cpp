// SEV guest set-up: the confidential-computing state, detection, the
// confidential-computing blob and the SVSM, the encryption-bit check, and
// the boot GHCB page.
#include "sev.h"

#include "console.h"
#include "cpu-features.h"
#include "cpu.h"
#include "efi/guids.h"
#include "firmware-tables.h"
#include "halt.h"
#include "identity-map.h"
#include "insn-decode.h"
#include "mem.h"
#include "page-size.h"
#include "physical-memory.h"
#include "setup-data.h"
#include "sev-ghcb-msr.h"

// Initialised data: the 64-bit head fills it before the image copy.
#define CC_STATE __attribute__((section(".data.sev_state")))
CC_STATE uint64_t sev_status = 0;
CC_STATE uint64_t encryption_mask = 0;
CC_STATE uint64_t canary = 0;
CC_STATE uint8_t validate_touch = 0;
CC_STATE uint64_t svsm_calling_area = 0;
CC_STATE uint16_t ghcb_protocol_version = 0;
CC_STATE uint8_t svsm_vmpl = 0;
CC_STATE void *ghcb_in_use = nullptr;
CC_STATE uint32_t cpuid_ext_max = 0;
CC_STATE uint32_t cpuid_hyp_max = 0;
CC_STATE uint32_t cpuid_std_max = 0;
CC_STATE snp_cpuid_table cpuid_page_copy = {};
uint8_t snp_detected;
alignas(4096) uint8_t early_ghcb_page[4096];

constexpr uint64_t HV_FEATURE_SNP = 1, HV_FEATURE_MULTI_VMPL = 1 << 5;
constexpr uint32_t SECRETS_SVSM_PRESENT = 0x148, SECRETS_SVSM_CALLING_AREA = 0x150, SECRETS_SVSM_VMPL = 0x15c;

static cpuid_regs cpuid(uint32_t leaf, uint32_t subleaf = 0) {
    cpuid_regs r;
    cpu_cpuid(leaf, subleaf, &r);
    return r;
}

static bool cpu_reports_sev(void) { return cpuid(0x80000000).eax >= 0x8000001f && (cpuid(0x8000001f).eax & 2); }

// CPUID 0x8000001f EBX bit 31 set: the processor keeps caches coherent
// across a validation; clear: each validated page is touched.
static void record_validate_touch(void) { validate_touch = !(cpuid(0x8000001f).ebx >> 31 & 1); }

uint64_t read_sev_status(void) {
    if (!cpu_reports_sev()) return 0;
    record_validate_touch();
    return cc_read_msr(MSR_SEV_STATUS);
}

uint64_t unsupported_snp_features(uint64_t status) {
    return (status & SEV_STATUS_SNP) ? status & SNP_UNSUPPORTED_FEATURES : 0;
}

bool detect_snp_guest(void) {
    if (snp_detected) return true;
    if (!(read_sev_status() & SEV_STATUS_SNP)) return false;
    snp_detected = 1;
    if (!svsm_vmpl && (cpuid(0x8000001f).eax & (1u << 28))) {
        svsm_calling_area = cc_read_msr(MSR_SVSM_CALLING_AREA);
        svsm_vmpl = 0xff;
    }
    return true;
}

static uint64_t ghcb_page_address(void) { return (uint64_t)(uintptr_t)early_ghcb_page; }

bool setup_boot_ghcb(void) {
    if (mark_page_decrypted(ghcb_page_address())) return false;
    kernel_memset(early_ghcb_page, 0, sizeof early_ghcb_page);
    ghcb_in_use = early_ghcb_page;
    init_opcode_table_pointers();
    if (sev_status & SEV_STATUS_SNP) register_ghcb_address(ghcb_page_address());
    return true;
}

bool require_rdrand(void) {
    if (!test_cpu_capability(CPU_CAP_RDRAND))
        report_fatal_error("RDRAND instruction not supported - no trusted source of randomness available\n");
    return true;
}

void release_boot_ghcb(void) {
    if (!ghcb_in_use) return;
    require_rdrand();
    // The page stays the GHCB until it is private again: a failure here is
    // reported through port output, whose #VC needs the GHCB.
    if (mark_page_encrypted(ghcb_page_address())) report_fatal_error("Can't map GHCB page encrypted");
    ghcb_in_use = nullptr;
    if (mark_page_not_present(ghcb_page_address())) report_fatal_error("Can't unmap GHCB page");
}

bool is_boot_ghcb_page(uint64_t address) { return (address & ~(PAGE_SIZE - 1)) == ghcb_page_address(); }

void stop_on_unsupported_snp_features(void) {
    uint64_t bits = unsupported_snp_features(sev_status);
    if (!bits) return;
    if (ghcb_protocol_version <= 1 || (!ghcb_in_use && !setup_boot_ghcb()))
        request_guest_termination(TERM_SET_GENERAL, TERM_GENERAL_SNP_UNUSABLE);
    uint8_t *ghcb = static_cast<uint8_t *>(ghcb_in_use);
    uint64_t exit_code = 0x8000fffe, info1 = (uint64_t)TERM_GENERAL_SNP_UNUSABLE << 4;
    kernel_memcpy(ghcb + 0x390, &exit_code, 8);
    kernel_memcpy(ghcb + 0x398, &info1, 8);
    kernel_memcpy(ghcb + 0x3a0, &bits, 8);
    ghcb[0x3f0 + 0x72 / 8] |= 1 << (0x72 % 8) | 1 << (0x73 % 8) | 1 << (0x74 % 8);
    // The header that every other GHCB exit carries, so that a hypervisor
    // that checks it still reads the reason.
    kernel_memcpy(ghcb + 0xffa, &ghcb_protocol_version, 2);
    kernel_memset(ghcb + 0xffc, 0, 4);
    cc_write_msr(MSR_GHCB, (uint64_t)(uintptr_t)ghcb);
    cc_vmgexit();
    halt_processor_forever();
}

// Whether CPUID 1 reports RDRAND, asked without the instruction in an
// SEV-ES guest: there CPUID raises a #VC, and the handler in force would set
// up the boot GHCB in tables that are not loaded yet. A guest without SEV-ES
// executes the instruction.
static bool rdrand_reported(void) {
    cpuid_leaf q = {1, 0, 0, 0, 0, 0};
    if (sev_status & SEV_STATUS_ES) {
        if (cpuid_without_ghcb(&q)) return false;
    } else {
        cpuid_regs regs;
        cpu_cpuid(1, 0, &regs);
        q.ecx = regs.ecx;
    }
    return q.ecx & (1u << (CPU_CAP_RDRAND % 32));
}

// The 32-bit check in sev-head.S spells these out.
static_assert(TERM_SET_SNP == 1 && TERM_SNP_NO_RDRAND == 10 && RDRAND_ATTEMPTS == 10);

uint64_t verify_encryption_bit(uint64_t top_level_table) {
    if (!encryption_mask || !sev_status) return top_level_table;
    // Without a random value the check proves nothing, and a guest that
    // cannot check its encryption bit must not go on.
    uint64_t value;
    bool drawn = false;
    if (rdrand_reported())
        for (int i = 0; i < RDRAND_ATTEMPTS && !drawn; i++) drawn = cpu_rdrand64(&value);
    if (!drawn) request_guest_termination(TERM_SET_SNP, TERM_SNP_NO_RDRAND);
    uint64_t cr4 = cpu_read_cr4();
    cc_write_cr4(cr4 & ~(1ull << 7));  // PGE off: no global entry survives the switch
    volatile uint64_t *check = &canary;
    *check = value;
    uint64_t old = cpu_read_cr3();
    cpu_write_cr3(top_level_table);
    bool same = *check == value;
    cpu_write_cr3(old);
    cc_write_cr4(cr4);
    // The new tables map memory with the wrong encryption bit.
    if (!same) cc_halt_with_unmapped_stack();
    return top_level_table;
}

uint64_t map_cc_blob_and_verify(uint64_t top_level_table) {
    const boot_params *params = boot_params_ptr;
    if ((sev_status & SEV_STATUS_SNP) && params && params->cc_blob_address) {
        uint64_t blob_address = params->cc_blob_address;
        map_identity_range(blob_address, blob_address + sizeof(cc_blob));
        const cc_blob *blob = reinterpret_cast<const cc_blob *>(physical_bytes(blob_address));
        map_identity_range(blob->cpuid_address, blob->cpuid_address + blob->cpuid_length);
    }
    return verify_encryption_bit(top_level_table);
}

static uint64_t read_u64(const uint8_t *p) {
    uint64_t v;
    kernel_memcpy(&v, p, 8);
    return v;
}

// The blob from the firmware's configuration tables, else from the first
// setup_data node of type 7; 0 without one.
static uint64_t find_cc_blob(const boot_params *params) {
    uint64_t tables;
    uint32_t count;
    if (!firmware_config_tables(params, &tables, &count)) {
        uint64_t address = find_firmware_config_table(params, tables, count, &CC_BLOB_TABLE_GUID);
        if (address) return address;
    }
    setup_data_walk walk;
    for (uint64_t node = setup_data_begin(&walk, params); node; node = setup_data_next(&walk)) {
        const uint8_t *p = physical_bytes(node);
        uint32_t type;
        kernel_memcpy(&type, p + 8, 4);
        if (type == SETUP_DATA_CC_BLOB) {
            // The walker vouches for the node's len bytes only: a node too
            // short for the address names no blob.
            uint32_t length, address;
            kernel_memcpy(&length, p + 12, 4);
            if (length < 4) return 0;
            kernel_memcpy(&address, p + 16, 4);
            return address;
        }
    }
    return 0;
}

// Copies the CPUID page and records the table's maxima.
static void take_cpuid_table(const cc_blob *blob) {
    if (!blob->cpuid_address || blob->cpuid_length < 0x1000)
        request_guest_termination(TERM_SET_SNP, TERM_SNP_CPUID_PAGE);
    kernel_memcpy(&cpuid_page_copy, physical_bytes(blob->cpuid_address), sizeof cpuid_page_copy);
    // Checked on the copy: the page itself lies in memory the hypervisor may change.
    if (cpuid_page_copy.count < 1 || cpuid_page_copy.count > SNP_CPUID_MAX_ENTRIES)
        request_guest_termination(TERM_SET_SNP, TERM_SNP_CPUID_PAGE);
    for (uint32_t i = 0; i < cpuid_page_copy.count; i++) {
        const snp_cpuid_entry *e = &cpuid_page_copy.entries[i];
        if (e->leaf == 0)
            cpuid_std_max = e->eax;
        else if (e->leaf == 0x40000000)
            cpuid_hyp_max = e->eax;
        else if (e->leaf == 0x80000000)
            cpuid_ext_max = e->eax;
    }
}

// RMPADJUST fails below VMPL 0: then an SVSM runs the guest, and the secrets
// page says where its calling area is.
static void find_svsm(const cc_blob *blob) {
    if (cc_rmpadjust(ghcb_page_address(), 1) == 0) return;
    if (!blob->secrets_address || blob->secrets_length != 0x1000)
        request_guest_termination(TERM_SET_SNP, TERM_SNP_SECRETS_PAGE);
    const uint8_t *secrets = physical_bytes(blob->secrets_address);
    if (!read_u64(secrets + SECRETS_SVSM_PRESENT)) request_guest_termination(TERM_SET_SNP, TERM_SNP_NO_SVSM);
    uint8_t vmpl = secrets[SECRETS_SVSM_VMPL];
    if (!vmpl) request_guest_termination(TERM_SET_SNP, TERM_SNP_VMPL_ZERO);
    uint64_t calling_area = read_u64(secrets + SECRETS_SVSM_CALLING_AREA);
    if (calling_area & (PAGE_SIZE - 1)) request_guest_termination(TERM_SET_SNP, TERM_SNP_CALLING_AREA);
    svsm_vmpl = vmpl;
    svsm_calling_area = calling_area;
    for (uint32_t i = 0; i < cpuid_page_copy.count; i++)
        if (cpuid_page_copy.entries[i].leaf == 0x8000001f) cpuid_page_copy.entries[i].eax |= 1u << 28;
}

void detect_and_enable_sev(boot_params *params) {
    if (params) params->cc_blob_address = 0;
    if (!cpu_reports_sev()) return;
    record_validate_touch();
    bool snp_by_blob = false;
    uint64_t blob_address = params ? find_cc_blob(params) : 0;
    if (blob_address) {
        const cc_blob *blob = reinterpret_cast<const cc_blob *>(physical_bytes(blob_address));
        if (blob->magic != CC_BLOB_MAGIC) request_guest_termination(TERM_SET_GENERAL, TERM_GENERAL_SNP_UNUSABLE);
        take_cpuid_table(blob);
        find_svsm(blob);
        // The boot parameter page holds 32 bits of the address: a blob above
        // 4 GiB is not passed on truncated; the kernel finds it itself.
        if (blob_address < 0x100000000ull) params->cc_blob_address = (uint32_t)blob_address;
        if (!cpu_reports_sev()) report_fatal_error("SEV-SNP support indicated by CC blob, but not CPUID.");
        snp_by_blob = true;
    }
    record_validate_touch();
    sev_status = cc_read_msr(MSR_SEV_STATUS);
    if (!(sev_status & SEV_STATUS_SEV)) return;
    if ((sev_status & SEV_STATUS_ES) && !negotiate_ghcb_version())
        request_guest_termination(TERM_SET_GENERAL, TERM_GENERAL_GHCB_VERSION);
    if (sev_status & SEV_STATUS_SNP) {
        uint64_t features = 0;
        if (ghcb_protocol_version > 1) {
            uint64_t answer = ghcb_msr_exchange(GHCB_MSR_HV_FEATURES_REQ);
            if ((answer & GHCB_MSR_CODE) == GHCB_MSR_HV_FEATURES_RESP) features = answer >> 12;
        }
        if (!(features & HV_FEATURE_SNP)) request_guest_termination(TERM_SET_GENERAL, TERM_GENERAL_SNP_UNUSABLE);
        if (svsm_vmpl && !(features & HV_FEATURE_MULTI_VMPL))
            request_guest_termination(TERM_SET_SNP, TERM_SNP_SVSM_NEEDS_VMPLS);
    } else if (snp_by_blob) {
        report_fatal_error("SEV-SNP supported indicated by CC blob, but not SEV status MSR.");
    }
    encryption_mask = 1ull << (cpuid(0x8000001f).ebx & 0x3f);
}

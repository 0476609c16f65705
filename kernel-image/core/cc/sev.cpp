#include "sev.h"

#include "console.h"
#include "cpu-features.h"
#include "cpu.h"
#include "efi/guids.h"
#include "errors.h"
#include "firmware-tables.h"
#include "halt.h"
#include "identity-map.h"
#include "insn-decode.h"
#include "mem.h"
#include "page-size.h"
#include "physical-memory.h"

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
constexpr uint64_t HV_FEATURE_SNP = 1, HV_FEATURE_MULTI_VMPL = 1 << 5;
constexpr uint64_t PSC_PRIVATE = 1, PSC_SHARED = 2;
constexpr uint32_t SECRETS_SVSM_PRESENT = 0x148, SECRETS_SVSM_CALLING_AREA = 0x150, SECRETS_SVSM_VMPL = 0x15c;

static uint64_t ghcb_msr_exchange(uint64_t request) {
    cc_write_msr(MSR_GHCB, request);
    cc_vmgexit();
    return cc_read_msr(MSR_GHCB);
}

void request_guest_termination(uint32_t set, uint32_t reason) {
    cc_write_msr(MSR_GHCB, GHCB_MSR_TERM_REQ | (uint64_t)(set & 0xf) << 12 | (uint64_t)(reason & 0xff) << 16);
    cc_vmgexit();
    halt_processor_forever();
}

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

// Leaves whose answer depends on the subleaf.
static bool leaf_has_subleaves(uint32_t fn) {
    switch (fn) {
    case 0x4:
    case 0x7:
    case 0xb:
    case 0xd:
    case 0xf:
    case 0x10:
    case 0x12:
    case 0x14:
    case 0x17:
    case 0x18:
    case 0x1d:
    case 0x1e:
    case 0x1f:
    case 0x24:
    case 0x8000001d:
        return true;
    default:
        return false;
    }
}

int cpuid_via_msr_protocol(cpuid_leaf *leaf) {
    if (leaf_has_subleaves(leaf->fn) && leaf->subfn) return ERR_INVALID;
    uint32_t values[4];
    for (uint64_t reg = 0; reg < 4; reg++) {
        uint64_t answer = ghcb_msr_exchange(GHCB_MSR_CPUID_REQ | reg << 30 | (uint64_t)leaf->fn << 32);
        if ((answer & GHCB_MSR_CODE) != GHCB_MSR_CPUID_RESP) return ERR_IO;
        values[reg] = (uint32_t)(answer >> 32);
    }
    leaf->eax = values[0];
    leaf->ebx = values[1];
    leaf->ecx = values[2];
    leaf->edx = values[3];
    return 0;
}

int cpuid_via_msr_or_terminate(void *, cpuid_leaf *leaf) {
    if (cpuid_via_msr_protocol(leaf)) request_guest_termination(TERM_SET_SNP, TERM_SNP_CPUID_FAILED);
    return 0;
}

const snp_cpuid_table *cpuid_table_address(void) { return &cpuid_page_copy; }

static const snp_cpuid_entry *find_cpuid_entry(const cpuid_leaf *q) {
    const snp_cpuid_table *t = &cpuid_page_copy;
    uint32_t count = t->count < SNP_CPUID_MAX_ENTRIES ? t->count : SNP_CPUID_MAX_ENTRIES;
    for (uint32_t i = 0; i < count; i++) {
        const snp_cpuid_entry *e = &t->entries[i];
        if (e->leaf != q->fn) continue;
        if (leaf_has_subleaves(q->fn) && e->subleaf != q->subfn) continue;
        // The XSAVE sizes of subleaves 0 and 1 are those of the legacy x87/SSE state.
        if (q->fn == 0xd && q->subfn <= 1 && !((e->xcr0_in & ~2ull) == 1 && e->xss_in == 0)) continue;
        return e;
    }
    return nullptr;
}

// The XSAVE area size for the enabled features (CPUID 0xd subleaf 0 or 1).
static int xsave_size_fixup(cpuid_leaf *q) {
    bool osxsave = cpu_read_cr4() & (1u << 18);
    uint64_t features = osxsave ? cc_xgetbv(0) : 1;
    bool compacted = false;
    if (q->subfn == 1) {
        if (q->eax & 8)
            features |= cc_read_msr(MSR_IA32_XSS);
        else if (!(q->eax & 2))
            return ERR_INVALID;
        compacted = true;
    }
    uint64_t size = 0x240, counted = 0;
    const snp_cpuid_table *t = &cpuid_page_copy;
    for (uint32_t i = 0; i < t->count && i < SNP_CPUID_MAX_ENTRIES; i++) {
        const snp_cpuid_entry *e = &t->entries[i];
        if (e->leaf != 0xd || e->subleaf < 2 || e->subleaf > 63) continue;
        uint64_t bit = 1ull << e->subleaf;
        if (!(features & bit) || (counted & bit)) continue;
        if (compacted)
            size += e->eax;
        else if ((uint64_t)e->eax + e->ebx > size)
            size = (uint64_t)e->eax + e->ebx;
        counted |= bit;
    }
    if (counted != (features & ~3ull) || !size) return ERR_INVALID;
    q->ebx = (uint32_t)size;
    return 0;
}

int lookup_snp_cpuid(real_cpuid_source source, void *context, cpuid_leaf *q) {
    if (!cpuid_page_copy.count) return ERR_NOT_SUPPORTED;
    const snp_cpuid_entry *e = find_cpuid_entry(q);
    if (e) {
        q->eax = e->eax;
        q->ebx = e->ebx;
        q->ecx = e->ecx;
        q->edx = e->edx;
    } else {
        q->eax = q->ebx = q->ecx = q->edx = 0;
        bool in_range = q->fn <= cpuid_std_max || (q->fn >= 0x40000000 && q->fn <= cpuid_hyp_max) ||
                        (q->fn >= 0x80000000 && q->fn <= cpuid_ext_max);
        if (!in_range) return 0;
    }
    cpuid_leaf real = *q;
    uint64_t cr4 = cpu_read_cr4();
    switch (q->fn) {
    case 1:
        if (source(context, &real)) return ERR_INVALID;
        q->ebx = (q->ebx & 0x00ffffff) | (real.ebx & 0xff000000);
        q->edx = (q->edx & ~(1u << 9)) | (real.edx & (1u << 9));
        q->ecx = (q->ecx & ~(1u << 27)) | ((cr4 & (1u << 18)) ? 1u << 27 : 0);
        break;
    case 7:
        q->ecx = (q->ecx & ~(1u << 4)) | ((cr4 & (1u << 22)) ? 1u << 4 : 0);
        break;
    case 0xb:
        real.subfn = 0;
        if (source(context, &real)) return ERR_INVALID;
        q->edx = real.edx;
        break;
    case 0xd:
        if (q->subfn <= 1) return xsave_size_fixup(q);
        break;
    case 0x8000001e:
        if (source(context, &real)) return ERR_INVALID;
        q->eax = real.eax;
        q->ebx = (q->ebx & ~0xffu) | (real.ebx & 0xff);
        q->ecx = (q->ecx & ~0xffu) | (real.ecx & 0xff);
        break;
    default:
        break;
    }
    return 0;
}

// The checks that the CPUID answers about SEV itself make sense.
static bool sev_cpuid_answer_sane(const cpuid_leaf *q) {
    if (q->fn == 0x80000000 && q->eax < 0x8000001f) return false;
    if (q->fn == 0x8000001f && !(q->eax & 2)) return false;
    return true;
}

void handle_vc_early(exception_frame *frame, uint64_t error_code) {
    const uint8_t *ip = reinterpret_cast<const uint8_t *>(frame->rip);
    if (error_code != 0x72 || ip[0] != 0x0f || ip[1] != 0xa2)
        request_guest_termination(TERM_SET_GENERAL, TERM_GENERAL_UNHANDLED_VC);
    cpuid_leaf q = {(uint32_t)frame->rax, (uint32_t)frame->rcx, 0, 0, 0, 0};
    int r = lookup_snp_cpuid(cpuid_via_msr_or_terminate, nullptr, &q);
    if (r == ERR_NOT_SUPPORTED) r = cpuid_via_msr_protocol(&q);
    if (r || !sev_cpuid_answer_sane(&q)) request_guest_termination(TERM_SET_GENERAL, TERM_GENERAL_UNHANDLED_VC);
    frame->rax = q.eax;
    frame->rbx = q.ebx;
    frame->rcx = q.ecx;
    frame->rdx = q.edx;
    frame->rip += 2;
}

int classify_svsm_result(uint64_t rax_out) {
    if (rax_out == 0x80000000 || rax_out == 0x80000007) return ERR_AGAIN;
    return rax_out ? ERR_INVALID : 0;
}

int call_svsm_via_msr(svsm_call_block *block) {
    uint64_t saved = cc_read_msr(MSR_GHCB);
    cc_write_msr(MSR_GHCB, GHCB_MSR_VMPL_REQ);  // run at VMPL 0
    uint8_t pending = 0;
    enter_svsm(block, &pending);
    uint64_t answer = cc_read_msr(MSR_GHCB);
    cc_write_msr(MSR_GHCB, saved);
    if (pending || (answer & GHCB_MSR_CODE) != GHCB_MSR_VMPL_RESP || answer >> 32) return ERR_INVALID;
    return classify_svsm_result(block->rax_out);
}

void validate_guest_page(uint64_t address, uint64_t physical, bool validate, uint64_t calling_area,
                         uint64_t calling_area_physical) {
    if (!svsm_vmpl) {
        bool unchanged;
        if (cc_pvalidate(address, validate, &unchanged) || unchanged)
            request_guest_termination(TERM_SET_SNP, TERM_SNP_VALIDATION);
    } else {
        // A one-entry request list at offset 8 of the calling area.
        uint8_t *list = physical_bytes(calling_area) + 8;
        uint64_t entry = (physical & ~(PAGE_SIZE - 1)) | (uint64_t)validate << 2;
        const uint8_t header[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        kernel_memcpy(list, header, sizeof header);
        kernel_memcpy(list + 8, &entry, sizeof entry);
        svsm_call_block block = {};
        block.caa = calling_area;
        block.rax = 1;  // core protocol, validate call
        block.rcx = calling_area_physical + 8;
        bool interrupts = cc_irq_save_disable();
        int r;
        do r = call_svsm_via_msr(&block);
        while (r == ERR_AGAIN);
        cc_irq_restore(interrupts);
        if (r) request_guest_termination(TERM_SET_SNP, TERM_SNP_VALIDATION);
    }
    if (validate && validate_touch) {
        volatile uint8_t *page = physical_bytes(address);
        (void)page[0];
        (void)page[PAGE_SIZE - 1];
    }
}

static void page_state_change(uint64_t page, uint64_t operation) {
    uint64_t saved = cc_read_msr(MSR_GHCB);
    uint64_t frame = page & 0x000ffffffffff000ull;
    uint64_t answer = ghcb_msr_exchange(GHCB_MSR_PSC_REQ | frame | operation << 52);
    cc_write_msr(MSR_GHCB, saved);
    if ((answer & GHCB_MSR_CODE) != GHCB_MSR_PSC_RESP || answer >> 32)
        request_guest_termination(TERM_SET_SNP, TERM_SNP_PAGE_STATE_CHANGE);
}

void make_page_private(uint64_t page) {
    if (!(sev_status & SEV_STATUS_SNP)) return;
    page_state_change(page, PSC_PRIVATE);
    validate_guest_page(page, page, true, svsm_calling_area, svsm_calling_area);
}

void make_page_shared(uint64_t page) {
    if (!(sev_status & SEV_STATUS_SNP)) return;
    validate_guest_page(page, page, false, svsm_calling_area, svsm_calling_area);
    page_state_change(page, PSC_SHARED);
}

void make_range_private(uint64_t start, uint64_t end) {
    uint64_t calling_area = svsm_calling_area;
    for (uint64_t page = start; page < end; page += PAGE_SIZE) {
        page_state_change(page, PSC_PRIVATE);
        validate_guest_page(page, page, true, calling_area, calling_area);
    }
}

bool negotiate_ghcb_version(void) {
    uint64_t answer = ghcb_msr_exchange(GHCB_MSR_SEV_INFO_REQ);
    uint64_t highest = answer >> 48, lowest = (answer >> 32) & 0xffff;
    if ((answer & GHCB_MSR_CODE) != GHCB_MSR_SEV_INFO_RESP || !highest || lowest > 2) return false;
    ghcb_protocol_version = (uint16_t)(highest < 2 ? highest : 2);
    return true;
}

uint64_t read_hypervisor_feature_bits(void) {
    if (ghcb_protocol_version < 2) return 0;
    uint64_t answer = ghcb_msr_exchange(GHCB_MSR_HV_FEATURES_REQ);
    return (answer & GHCB_MSR_CODE) == GHCB_MSR_HV_FEATURES_RESP ? answer >> 12 : 0;
}

void register_ghcb_address(uint64_t address) {
    uint64_t frame = address >> 12;
    uint64_t answer = ghcb_msr_exchange(GHCB_MSR_REG_GPA_REQ | frame << 12);
    if ((answer & GHCB_MSR_CODE) != GHCB_MSR_REG_GPA_RESP || answer >> 12 != frame)
        request_guest_termination(TERM_SET_SNP, TERM_SNP_GHCB_REGISTRATION);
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
    ghcb_in_use = nullptr;
    if (mark_page_encrypted(ghcb_page_address())) report_fatal_error("Can't map GHCB page encrypted");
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

uint64_t verify_encryption_bit(uint64_t top_level_table) {
    if (!encryption_mask || !sev_status) return top_level_table;
    uint64_t cr4 = cpu_read_cr4();
    cc_write_cr4(cr4 & ~(1ull << 7));  // PGE off: no global entry survives the switch
    uint64_t value;
    while (!cpu_rdrand64(&value)) {}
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
    for (uint64_t node = params->hdr.setup_data; node;) {
        const uint8_t *p = physical_bytes(node);
        uint32_t type;
        kernel_memcpy(&type, p + 8, 4);
        if (type == SETUP_DATA_CC_BLOB) {
            uint32_t address;
            kernel_memcpy(&address, p + 16, 4);
            return address;
        }
        node = read_u64(p);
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

// CPUID in an SEV guest: through the GHCB MSR protocol, from the SNP CPUID
// table (with the fix-ups of the leaves the table cannot know), and the
// early #VC handler that answers CPUID from them.
#include "cpu.h"
#include "errors.h"
#include "sev-ghcb-msr.h"
#include "sev.h"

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

// The first table entry of leaf 0xd for state component `component`, or null.
static const snp_cpuid_entry *xsave_component_entry(uint32_t component) {
    const snp_cpuid_table *t = &cpuid_page_copy;
    for (uint32_t i = 0; i < t->count && i < SNP_CPUID_MAX_ENTRIES; i++)
        if (t->entries[i].leaf == 0xd && t->entries[i].subleaf == component) return &t->entries[i];
    return nullptr;
}

// CPUID 0xd subleaf ECX bit 1: in the compacted format the component starts
// on a 64-byte boundary.
constexpr uint32_t XSAVE_COMPONENT_ALIGNED = 1u << 1;

// The XSAVE area size for the enabled features (CPUID 0xd subleaf 0 or 1).
//
// The compacted size (subleaf 1) counts supervisor states too, which IA32_XSS
// enables. That MSR is not read: in an SEV-ES guest the read would be a #VC
// that no handler here serves. Nothing before the kernel enables a
// supervisor state, and the table's subleaf-0 and -1 answers are those made
// for an XSS of 0 (only such entries are taken), so 0 is the XSS in force.
static int xsave_size_fixup(cpuid_leaf *q) {
    bool osxsave = cpu_read_cr4() & (1u << 18);
    uint64_t features = osxsave ? cc_xgetbv(0) : 1;
    bool compacted = false;
    if (q->subfn == 1) {
        if (!(q->eax & 8) && !(q->eax & 2)) return ERR_INVALID;
        compacted = true;
    }
    // In component order: compacted components follow each other upwards,
    // each aligned when its entry says so.
    uint64_t size = 0x240, counted = 0;
    for (uint32_t component = 2; component < 64; component++) {
        uint64_t bit = 1ull << component;
        if (!(features & bit)) continue;
        const snp_cpuid_entry *e = xsave_component_entry(component);
        if (!e) continue;
        if (compacted) {
            if (e->ecx & XSAVE_COMPONENT_ALIGNED) size = (size + 63) & ~63ull;
            size += e->eax;
        } else if ((uint64_t)e->eax + e->ebx > size) {
            size = (uint64_t)e->eax + e->ebx;
        }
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
        // OSPKE is a bit of subleaf 0 only; ECX of the others means other things.
        if (q->subfn == 0) q->ecx = (q->ecx & ~(1u << 4)) | ((cr4 & (1u << 22)) ? 1u << 4 : 0);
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

int cpuid_without_ghcb(cpuid_leaf *q) {
    int r = lookup_snp_cpuid(cpuid_via_msr_or_terminate, nullptr, q);
    if (r == ERR_NOT_SUPPORTED) r = cpuid_via_msr_protocol(q);
    return r;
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
    int r = cpuid_without_ghcb(&q);
    if (r || !sev_cpuid_answer_sane(&q)) request_guest_termination(TERM_SET_GENERAL, TERM_GENERAL_UNHANDLED_VC);
    frame->rax = q.eax;
    frame->rbx = q.ebx;
    frame->rcx = q.ecx;
    frame->rdx = q.edx;
    frame->rip += 2;
}

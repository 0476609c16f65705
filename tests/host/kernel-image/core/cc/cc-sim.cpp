/*
 * Plays the hypervisor, the page-validation hardware, the SVSM and the TDX module for guest code
 * running as an ordinary host process. Constructing a CcSim publishes it in cc_sim and points
 * host_cc at the sim_ functions, which take no object argument and reach their state through that
 * pointer, so one simulator serves at a time. A VMGEXIT goes to msr_protocol or ghcb_exit by the
 * low 12 bits of the GHCB MSR. The handlers record requests in the object's logs and shape their
 * answers by the knobs a test has set.
 */
#include "cc-sim.h"

#include <cstring>

#include "kernel-image/core/cc/cc-cpu-host.h"
#include "kernel-image/core/cpu-host.h"
#include "kernel-image/core/physical-memory.h"

CcSim *cc_sim;

namespace {

constexpr uint64_t PAGE = 0x1000;

// Ignores the valid bitmap, so a field is read whether or not the guest marked it.
uint64_t get64(const uint8_t *g, uint32_t offset) {
    uint64_t v;
    memcpy(&v, g + offset, 8);
    return v;
}

void put64(uint8_t *g, uint32_t offset, uint64_t v, bool valid = true) {
    memcpy(g + offset, &v, 8);
    // One bitmap bit stands for 8 bytes: offset 0x1f8 is field 63, which is bit 7 of byte 0x3f0 +
    // 7.
    if (valid) g[0x3f0 + offset / 64] |= (uint8_t)(1u << (offset / 8 % 8));
}

uint64_t cpuid_register(uint32_t leaf, uint32_t subleaf, int reg) {
    cpuid_regs r;
    cpu_cpuid(leaf, subleaf, &r);
    const uint32_t values[4] = {r.eax, r.ebx, r.ecx, r.edx};
    return values[reg];
}

void msr_protocol(CcSim &s, uint64_t request) {
    uint64_t code = request & 0xfff;
    s.msr_requests.push_back(code);
    // The answer overwrites the request in the same MSR; request is a copy, so its fields can
    // still be read afterwards.
    uint64_t &ghcb = s.msr[0xc0010130];
    switch (code) {
    case 0x002:
        ghcb = 0x001 | s.sev_info_highest << 48 | s.sev_info_lowest << 32 | 51ull << 24;
        break;
    case 0x004:
        ghcb = s.answer_msr_cpuid ? 0x005 | cpuid_register((uint32_t)(request >> 32), 0, (int)(request >> 30 & 3)) << 32
                                  : 0;
        break;
    case 0x012:
        s.registered_frame = request >> 12;
        // The signed delta makes the echoed frame differ from the requested one: frame 7 with
        // delta 1 answers 8.
        ghcb = 0x013 | (uint64_t)((int64_t)(request >> 12) + s.registration_frame_delta) << 12;
        break;
    case 0x014: {
        uint64_t page = request & 0x000ffffffffff000ull;
        bool to_private = (request >> 52 & 0xf) == 1;
        s.page_log.push_back(std::string("psc ") + (to_private ? "private " : "shared ") + std::to_string(page));
        s.pages[page].is_private = to_private;
        // Going private does not validate a page. The log and the state change even when psc_error
        // makes the answer a refusal.
        if (!to_private) s.pages[page].validated = false;
        ghcb = 0x015 | s.psc_error << 32;
        break;
    }
    case 0x080:
        ghcb = 0x081 | s.hv_features << 12;
        break;
    case 0x100:
        // Only recorded: control returns to the caller, and the guest code has to stop by itself.
        s.terminated = true;
        s.term_set = request >> 12 & 0xf;
        s.term_reason = request >> 16 & 0xff;
        break;
    default:
        ghcb = 0;
    }
}

void ghcb_exit(CcSim &s, uint8_t *g) {
    uint64_t exit_code = get64(g, 0x390);
    s.exit_codes.push_back(exit_code);
    uint16_t version;
    memcpy(&version, g + 0xffa, 2);
    s.ghcb_versions.push_back(version);
    // Read before any answer is stored, because the two result fields written at the end are these
    // same offsets.
    uint64_t info1 = get64(g, 0x398), info2 = get64(g, 0x3a0);
    bool outputs = !s.drop_output_valid_bits;
    switch (exit_code) {
    case 0x72: {
        uint32_t leaf = (uint32_t)get64(g, 0x1f8), subleaf = (uint32_t)get64(g, 0x308);
        put64(g, 0x1f8, cpuid_register(leaf, subleaf, 0), outputs);
        put64(g, 0x318, cpuid_register(leaf, subleaf, 1), outputs);
        put64(g, 0x308, cpuid_register(leaf, subleaf, 2), outputs);
        put64(g, 0x310, cpuid_register(leaf, subleaf, 3), outputs);
        break;
    }
    case 0x7b: {
        s.ioio_info1.push_back(info1);
        s.ioio_counts.push_back(info2);
        uint32_t size = (info1 & 0x10) ? 1 : (info1 & 0x20) ? 2 : 4;
        bool input = info1 & 1;
        if (info1 & 4) {
            uint8_t *buffer = reinterpret_cast<uint8_t *>(get64(g, 0x3a8));
            // info2 counts elements, not bytes. Three 2-byte inputs of 0x1ff fill the buffer with
            // ff 01 ff 01 ff 01.
            for (uint64_t i = 0; i < info2 * size; i++) {
                if (input)
                    buffer[i] = (uint8_t)(s.port_input >> (8 * (i % size)));
                else
                    s.port_output += (char)buffer[i];
            }
        } else if (input) {
            put64(g, 0x1f8, s.port_input, outputs);
        } else {
            uint64_t value = get64(g, 0x1f8);
            for (uint32_t i = 0; i < size; i++) s.port_output += (char)(value >> (8 * i));
        }
        break;
    }
    case 0x6e:
    case 0x87:
        put64(g, 0x1f8, (uint32_t)s.tsc, outputs);
        put64(g, 0x310, s.tsc >> 32, outputs);
        if (exit_code == 0x87) put64(g, 0x308, s.tsc_aux, outputs);
        break;
    case 0x8000fffe:
        s.terminated = s.terminated_through_ghcb = true;
        s.term_set = info1 & 0xf;
        s.term_reason = info1 >> 4 & 0xff;
        s.ghcb_term_info2 = info2;
        // Returns without writing the result fields, since a terminated guest gets no answer.
        return;
    default:
        break;
    }
    // A hypervisor that answers without outputs leaves no valid bit set.
    if (s.drop_output_valid_bits) memset(g + 0x3f0, 0, 16);
    // Stored without a valid bit, and after the bitmap may have been cleared, so the guest gets
    // these results in either case.
    put64(g, 0x398, s.result_info1, false);
    put64(g, 0x3a0, s.result_info2, false);
}

uint64_t sim_read_msr(uint32_t index) { return cc_sim->msr[index]; }
void sim_write_msr(uint32_t index, uint64_t value) { cc_sim->msr[index] = value; }

void sim_vmgexit(void) {
    uint64_t value = cc_sim->msr[0xc0010130];
    if (value & 0xfff)
        msr_protocol(*cc_sim, value);
    else
        ghcb_exit(*cc_sim, reinterpret_cast<uint8_t *>(value));
}

int sim_pvalidate(uint64_t address, bool validate, bool *unchanged) {
    CcSim &s = *cc_sim;
    s.page_log.push_back("validate " + std::to_string(address) + (validate ? " 1" : " 0"));
    // An error leaves both the page state and *unchanged as they were; only the log shows the
    // attempt.
    if (s.pvalidate_rc) return s.pvalidate_rc;
    CcSim::PageState &p = s.pages[address & ~(PAGE - 1)];
    *unchanged = p.validated == validate;
    // Must follow the comparison above, which needs the old state to tell whether this call
    // changes anything.
    p.validated = validate;
    return 0;
}

int sim_rmpadjust(uint64_t, uint64_t) { return cc_sim->rmpadjust_rc; }
uint64_t sim_xgetbv(uint32_t) { return 7; }

void sim_enter_svsm(svsm_call_block *block, uint8_t *pending) {
    CcSim &s = *cc_sim;
    s.svsm_calls++;
    uint8_t *area = physical_bytes(block->caa);
    area[0] = 1;  // what the wrapper does before its VMGEXIT
    bool ok = area[0] == 1 && (s.msr[0xc0010130] & 0xfff) == 0x016;
    if (ok && block->rax == 1) {
        uint64_t entry;
        memcpy(&entry, physical_bytes(block->rcx) + 8, 8);
        uint64_t page = entry & ~(PAGE - 1);
        bool validate = entry >> 2 & 1;
        s.page_log.push_back("svsm validate " + std::to_string(page) + (validate ? " 1" : " 0"));
        // Applied before the answer is chosen, so a busy or failed call changes the page too, and
        // repeating the call gives the same state.
        s.pages[page].validated = validate;
    }
    if (s.svsm_failure)
        block->rax_out = s.svsm_failure;
    else if (s.svsm_busy_answers > 0) {
        s.svsm_busy_answers--;
        block->rax_out = 0x80000007;
    } else
        block->rax_out = 0;
    // The byte left in the calling area is swapped with *pending, so the caller sees 1 there when
    // the call was not taken.
    area[0] = s.svsm_leaves_pending ? 1 : 0;
    uint8_t left = area[0];
    area[0] = *pending;
    *pending = left;
    s.msr[0xc0010130] = 0x017;
}

uint64_t sim_tdcall(uint64_t leaf, tdx_call_args *args) {
    CcSim &s = *cc_sim;
    if (leaf == 6) {
        uint64_t address = args->rcx & ~(PAGE - 1);
        int level = (int)(args->rcx & 7);
        // Refused attempts are logged too, so accepts shows the order in which the guest tried the
        // sizes.
        s.accepts.push_back({address, level});
        if (level > s.largest_accept_level || s.accept_refused.count({address, level})) return 0xc000000000000001ull;
        uint64_t size = level == 2 ? 0x40000000 : level == 1 ? 0x200000 : PAGE;
        // The whole range is checked before a page is inserted, so a refused 2 MiB accept leaves
        // no part of it accepted.
        for (uint64_t p = address; p < address + size; p += PAGE)
            if (s.accepted.count(p)) return 0xc000000000000002ull;
        for (uint64_t p = address; p < address + size; p += PAGE) s.accepted.insert(p);
        return 0;
    }
    if (leaf == 0) {
        s.vmcalls++;
        if (s.vmcall_completion) return s.vmcall_completion;
        if (args->rcx != 0xffcc || args->r10 != 0 || args->r11 != 30) return 1;
        if (args->r13)
            s.tdx_port_writes.push_back({(uint16_t)args->r14, args->r15});
        else
            args->r11 = s.port_input;
        // The host's status travels in r10, apart from the module's own status, which is the
        // return value.
        args->r10 = s.vmcall_status;
        return 0;
    }
    return 1;
}

}  // namespace

CcSim::CcSim() {
    cc_sim = this;
    host_cpu_reset();
    host_cc = {};
    host_cc.read_msr = sim_read_msr;
    host_cc.write_msr = sim_write_msr;
    host_cc.vmgexit = sim_vmgexit;
    host_cc.pvalidate = sim_pvalidate;
    host_cc.rmpadjust = sim_rmpadjust;
    host_cc.xgetbv = sim_xgetbv;
    host_cc.enter_svsm = sim_enter_svsm;
    host_cc.tdcall = sim_tdcall;
    host_cc.interrupts_enabled = true;
}

CcSim::~CcSim() {
    // The hooks go before the pointer does, so no installed function can be left to follow a null
    // cc_sim.
    host_cc = {};
    host_cpu_reset();
    cc_sim = nullptr;
}

void CcSim::set_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs regs) { host_cpu_set_leaf(leaf, subleaf, regs); }

void CcSim::give_sev_cpuid(uint32_t extra_8000001f_eax) {
    // The highest extended leaf has to reach 0x8000001f for a guest that checks the range first.
    set_cpuid(0x80000000, 0, {0x80000021, 0, 0, 0});
    set_cpuid(0x8000001f, 0, {0x2 | extra_8000001f_eax, 0x80000000u | 51, 0, 0});
}

void CcSim::give_tdx_cpuid() { set_cpuid(0x21, 0, {0, 0x65746e49, 0x20202020, 0x5844546c}); }

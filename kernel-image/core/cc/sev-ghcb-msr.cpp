// The GHCB MSR protocol: the exchange, the termination request, the
// protocol version, the hypervisor's features and the GHCB registration.
#include "sev-ghcb-msr.h"

#include "halt.h"
#include "sev.h"

uint64_t ghcb_msr_exchange(uint64_t request) {
    cc_write_msr(MSR_GHCB, request);
    cc_vmgexit();
    return cc_read_msr(MSR_GHCB);
}

void request_guest_termination(uint32_t set, uint32_t reason) {
    // The set goes in bits 15:12 and the reason in bits 23:16, each cut to its field: set 1 with
    // reason 10 writes 0xa1100.
    cc_write_msr(MSR_GHCB, GHCB_MSR_TERM_REQ | (uint64_t)(set & 0xf) << 12 | (uint64_t)(reason & 0xff) << 16);
    cc_vmgexit();
    // A hypervisor that resumes the guest anyway finds it halted, so callers rely on this call not
    // returning.
    halt_processor_forever();
}

bool negotiate_ghcb_version(void) {
    uint64_t answer = ghcb_msr_exchange(GHCB_MSR_SEV_INFO_REQ);
    uint64_t highest = answer >> 48, lowest = (answer >> 32) & 0xffff;
    if ((answer & GHCB_MSR_CODE) != GHCB_MSR_SEV_INFO_RESP || !highest || lowest > 2) return false;
    // The highest common version, capped at 2: an offer of 1 to 3 gives 2, an offer of 1 to 1
    // gives 1.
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
    // Success means the hypervisor echoes the same frame number; another frame counts as a
    // refusal.
    if ((answer & GHCB_MSR_CODE) != GHCB_MSR_REG_GPA_RESP || answer >> 12 != frame)
        request_guest_termination(TERM_SET_SNP, TERM_SNP_GHCB_REGISTRATION);
}

// A simulated confidential-computing platform for host tests: a hypervisor
// that answers the GHCB MSR protocol and the GHCB exits, a page-validation
// model, an SVSM and a TDX module with per-page accept state, each with
// knobs for the failures the guest code handles. install() points the
// core's confidential-guest instruction seam (cc-cpu-host.h) and the
// processor model (cpu-host.h) at it.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kernel-image/core/cpu.h"

struct CcSim {
    // Processor: MSRs (GHCB, SEV status, SVSM calling area).
    std::map<uint32_t, uint64_t> msr;

    // Hypervisor, GHCB MSR protocol.
    uint64_t sev_info_highest = 2, sev_info_lowest = 1;
    uint64_t hv_features = 1;      // bit 0 SNP, bit 5 several VMPLs
    bool answer_msr_cpuid = true;  // false: no CPUID response code
    uint64_t psc_error = 0;        // error field of page-state answers
    int64_t registration_frame_delta = 0;
    uint64_t registered_frame = 0;
    std::vector<uint64_t> msr_requests;  // every request code seen
    bool terminated = false;
    uint32_t term_set = 0, term_reason = 0;
    bool terminated_through_ghcb = false;
    uint64_t ghcb_term_info2 = 0;

    // Hypervisor, GHCB exits.
    std::vector<uint64_t> exit_codes;
    std::vector<uint64_t> ioio_info1, ioio_counts;
    std::vector<uint16_t> ghcb_versions;          // the protocol version each exit carried
    std::string port_output;                      // bytes sent by OUT and OUTS
    uint64_t port_input = 0x1ff;                  // value every IN reads (its low bytes)
    uint64_t result_info1 = 0, result_info2 = 0;  // what each exit answers
    bool drop_output_valid_bits = false;          // the answer clears the valid bitmap
    uint64_t tsc = 0x1122334455667788ull, tsc_aux = 7;

    // Page validation (RMP) model, by 4 KiB page.
    struct PageState {
        bool is_private = false;
        bool validated = false;
    };
    std::map<uint64_t, PageState> pages;
    std::vector<std::string> page_log;  // "psc private 0x...", "validate 0x... 1"
    int pvalidate_rc = 0;
    int rmpadjust_rc = 0;  // non-zero: the guest does not run at VMPL 0

    // SVSM.
    int svsm_busy_answers = 0;  // 0x80000007 this many times, then success
    uint64_t svsm_failure = 0;  // non-zero: every call answers this
    bool svsm_leaves_pending = false;
    uint32_t svsm_calls = 0;

    // TDX module.
    std::set<uint64_t> accepted;                    // 4 KiB pages
    std::vector<std::pair<uint64_t, int>> accepts;  // (address, level) of every leaf-6 call
    std::set<std::pair<uint64_t, int>> accept_refused;
    int largest_accept_level = 2;
    uint64_t vmcall_completion = 0;  // non-zero: the module fails every VMCALL
    uint64_t vmcall_status = 0;      // the host's status of port accesses
    uint32_t vmcalls = 0;
    std::vector<std::pair<uint16_t, uint64_t>> tdx_port_writes;

    CcSim();
    ~CcSim();
    void set_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs regs);
    // CPUID 0x80000000 and 0x8000001f of a processor with SEV (encryption
    // bit 51, no cache-coherent validation needed).
    void give_sev_cpuid(uint32_t extra_8000001f_eax = 0);
    void give_tdx_cpuid();
};

extern CcSim *cc_sim;

// A confidential guest on the simulated platform: the SEV state back at its
// image values, a boot parameter page and a serial console (BootPageTest)
// and the first MiB of physical memory for blobs and tables below 4 GiB.
#pragma once

#include "../boot-page-fixture.h"
#include "../halt-seam.h"
#include "cc-sim.h"
#include "kernel-image/core/cc/accept-memory.h"
#include "kernel-image/core/cc/insn-decode.h"
#include "kernel-image/core/cc/sev.h"

struct CcGuestTest : BootPageTest {
    CcSim sim;
    void SetUp() override {
        BootPageTest::SetUp();
        sev_status = encryption_mask = canary = 0;
        validate_touch = 0;
        svsm_calling_area = 0;
        ghcb_protocol_version = 0;
        svsm_vmpl = 0;
        ghcb_in_use = nullptr;
        cpuid_ext_max = cpuid_hyp_max = cpuid_std_max = 0;
        cpuid_page_copy = {};
        snp_detected = 0;
        accept_platform = {};
        init_opcode_table_pointers();
    }
    // The guest asked the hypervisor to end it with this reason.
    void expect_termination(uint32_t set, uint32_t reason) {
        EXPECT_TRUE(sim.terminated);
        EXPECT_EQ(sim.term_set, set);
        EXPECT_EQ(sim.term_reason, reason);
    }
};

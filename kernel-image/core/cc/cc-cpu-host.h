// The confidential-guest instructions as host builds of the core see them:
// each goes to the hook that a test's simulated platform installed. An empty
// hook describes an ordinary machine (MSRs read 0, exits and validations do
// nothing, every TDCALL fails). Only the host build has it.
#pragma once

#include <stdint.h>

#include "cc-cpu.h"

struct host_cc_platform {
    uint64_t (*read_msr)(uint32_t index);
    void (*write_msr)(uint32_t index, uint64_t value);
    void (*vmgexit)(void);
    int (*pvalidate)(uint64_t address, bool validate, bool *unchanged);
    int (*rmpadjust)(uint64_t address, uint64_t attributes);
    uint64_t (*xgetbv)(uint32_t index);
    void (*enter_svsm)(svsm_call_block *block, uint8_t *pending);
    // Sees every field; the wrappers copy back what their kind returns.
    uint64_t (*tdcall)(uint64_t leaf, tdx_call_args *args);
    bool interrupts_enabled;
};

extern host_cc_platform host_cc;

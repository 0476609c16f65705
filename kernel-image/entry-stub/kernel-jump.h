// The jump into the decompressed kernel.
#pragma once

#include <stdint.h>

#include "core/boot-params.h"

// Jumps to `entry` with the boot_params address in RSI; never returns.
[[noreturn]] void enter_kernel(uint64_t entry, boot_params *params);

// Host builds (kernel-jump-host.cpp) record the jump here and leave through
// host_halt("enter kernel"); the firmware build has no such record.
struct kernel_jump_record {
    uint64_t entry;
    boot_params *params;
    uint32_t jumps;
};
extern kernel_jump_record last_kernel_jump;

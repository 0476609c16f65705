// Host builds record the jump and leave through the halt seam.
#include "host-seam.h"
#include "kernel-jump.h"

kernel_jump_record last_kernel_jump;

void enter_kernel(uint64_t entry, boot_params *params) {
    last_kernel_jump.entry = entry;
    last_kernel_jump.params = params;
    last_kernel_jump.jumps++;
    host_halt("enter kernel");
}

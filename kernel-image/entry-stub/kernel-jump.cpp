/*
 * Chooses at build time between recording the jump and leaving through host_halt on host builds,
 * and the real jump with params in RSI elsewhere.
 */
#include "kernel-image/entry-stub/kernel-jump.h"

#if VB_TARGET_HOST
extern "C" [[noreturn]] void host_halt(const char *why);

kernel_jump_record last_kernel_jump;

void enter_kernel(uint64_t entry, boot_params *params) {
    last_kernel_jump.entry = entry;
    last_kernel_jump.params = params;
    last_kernel_jump.jumps++;
    host_halt("enter kernel");
}
#else
void enter_kernel(uint64_t entry, boot_params *params) {
    __asm__ volatile("jmp *%0" : : "r"(entry), "S"(params) : "memory");
    __builtin_unreachable();
}
#endif

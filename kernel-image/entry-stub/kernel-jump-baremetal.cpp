/*
 * Jumps to the kernel entry with params in RSI.
 */
#include "kernel-jump.h"

void enter_kernel(uint64_t entry, boot_params *params) {
    __asm__ volatile("jmp *%0" : : "r"(entry), "S"(params) : "memory");
    __builtin_unreachable();
}

/*
 * Picks the halt at compile time: host_halt under VB_TARGET_HOST, otherwise a cli and hlt loop.
 */
#include "kernel-image/core/halt.h"

#if VB_TARGET_HOST
extern "C" [[noreturn]] void host_halt(const char *why);
#endif

void halt_processor_forever(void) {
#if VB_TARGET_HOST
    host_halt("processor halted");
#else
    for (;;) __asm__ volatile("cli; hlt");
#endif
}

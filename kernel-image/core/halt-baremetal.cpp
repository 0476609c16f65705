/*
 * Masks interrupts and halts again whenever an NMI ends the hlt.
 */
#include "halt.h"

void halt_processor_forever(void) {
    for (;;) __asm__ volatile("cli; hlt");
}

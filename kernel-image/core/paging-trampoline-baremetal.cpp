/*
 * Calls the trampoline copy by address, with the table as its argument.
 */
#include "paging-switch.h"

void run_paging_trampoline(uint64_t code, uint64_t top_level_table) {
    ((void (*)(uint64_t))(uintptr_t)code)(top_level_table);
}

// Early exception handling of the boot-protocol path: one interrupt
// descriptor table installed in two stages, the on-demand page-fault
// handler, NMI counting, and the drop before the jump into the kernel.
#pragma once

#include <stdint.h>

#include "exception-frame.h"

// NMIs that arrived while the early handlers were installed.
extern uint32_t spurious_nmi_count;

extern "C" {
// The 64-bit head, before its copy: #VC only.
void install_early_idt(void);
// The relocated continuation: #PF, NMI and, under SEV-ES, #VC.
void install_main_idt(void);

// Vector entries (exception-entry.S); hidden, so that their addresses are
// taken PC-relatively. The names keep their documented *_entry_stub form.
__attribute__((visibility("hidden"))) void page_fault_entry_stub(void);
__attribute__((visibility("hidden"))) void nmi_entry_stub(void);
__attribute__((visibility("hidden"))) void vc_entry_stub_early(void);
__attribute__((visibility("hidden"))) void vc_entry_stub_main(void);

// Maps the 2 MiB around the faulting address; stops on a protection,
// user-mode or reserved-bit fault, and on a fault in the boot GHCB page.
void handle_boot_page_fault(exception_frame *frame, uint64_t error_code);
void count_spurious_nmi(exception_frame *frame, uint64_t error_code);
}

// Prints the message, the error code, the fault address and the faulting
// instruction's offset in the image, then stops.
[[noreturn]] void report_page_fault_and_stop(const char *message, uint64_t error_code, uint64_t address, uint64_t rip);
// After the kernel is placed: the boot GHCB goes, and an empty IDT (base 0,
// limit 0) is loaded.
void drop_boot_exception_handling(void);
// "Spurious early NMIs ignored: " and the count, when there were any.
void report_spurious_nmis(void);

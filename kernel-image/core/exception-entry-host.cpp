// Host builds: stand-ins for the assembly vector entries of exception-entry.S.
// Host tests only install their addresses in the descriptor table; no
// processor ever enters them.
#include "early-exceptions.h"

void page_fault_entry_stub(void) {}
void nmi_entry_stub(void) {}
void vc_entry_stub_early(void) {}
void vc_entry_stub_main(void) {}

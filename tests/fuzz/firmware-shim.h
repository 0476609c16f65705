// A minimal firmware for fuzz targets whose parser needs no firmware state:
// pool memory straight from the host heap (so that AddressSanitizer bounds
// every block and libFuzzer's leak check sees what an input leaks), a text
// console that discards, the configuration tables a target installs, and the
// host_halt seam. Every other service is absent (NULL): a parser that reaches
// one shows up as a crash.
#pragma once

#include <stddef.h>

#include "efi/efi.h"

namespace fuzz {

// The one system table, built on first use.
EFI_SYSTEM_TABLE *system_table();

// Replaces the configuration table (the shim keeps a copy of the entries).
void set_configuration_tables(const EFI_CONFIGURATION_TABLE *tables, size_t count);

// Runs fn(ctx); true when it ended in host_halt, the paths on which the code
// under test stops the machine on purpose. A halt outside such a run aborts,
// so that libFuzzer reports it.
bool run_catching_halt(void (*fn)(void *), void *ctx);

}  // namespace fuzz

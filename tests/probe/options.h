// Words in the probe's load options that steer what it does after its
// report. Everything else in the load options is only reported.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/types.h"

enum probe_exit_kind : uint8_t {
    PROBE_EXIT_RETURN,      // return to the caller with `status`
    PROBE_EXIT_POWEROFF,    // ResetSystem(EfiResetShutdown)
    PROBE_EXIT_DEBUG_PORT,  // write `debug_exit_value` to the isa-debug-exit port
};

struct probe_options {
    probe_exit_kind exit_kind;
    EFI_STATUS status;
    uint32_t debug_exit_value;
    bool dump_initrd;
    uint32_t stall_seconds;  // waited after the report, before leaving
};

// Reads the load options as UTF-16LE text (the form every loader here uses)
// and picks out the words "probe.return=N", "probe.error=N",
// "probe.poweroff", "probe.exit=N", "probe.dump-initrd" and "probe.stall=N". Binary load
// options are harmless: they simply hold no such word.
probe_options probe_parse_options(const void *load_options, size_t size);

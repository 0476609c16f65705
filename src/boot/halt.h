// Where the stub's halts end, chosen by file: halt-uefi.cpp stalls forever on
// the firmware, halt-host.cpp hands the reason to the host tests' seam.
#pragma once

#include "efi/types.h"

// What halt_forever (log.h) reports next on the host: an assertion or the
// message of halt_with_message. Both do nothing on the firmware.
void note_assertion_halt(const char *expression, const char *file, unsigned line, const char *function);
void note_message_halt(const CHAR16 *message);

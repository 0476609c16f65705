// The host's halt: host tests learn why the machine would have stopped. The
// reason given to host_halt is "halt_forever", then ": " and the report or
// message, if any.
#include <stdio.h>

#include "halt.h"
#include "host-seam.h"
#include "log.h"
#include "util.h"

static char host_halt_reason[1024] = "";

void note_assertion_halt(const char *expression, const char *file, unsigned line, const char *function) {
    snprintf(host_halt_reason, sizeof(host_halt_reason), "Assertion '%s' failed at %s:%u@%s", expression, file, line,
             function);
}

void note_message_halt(const CHAR16 *message) {
    size_t i = 0;
    for (; message[i] != 0 && i + 1 < sizeof(host_halt_reason); i++)
        host_halt_reason[i] = message[i] < 0x80 ? (char)message[i] : '?';
    host_halt_reason[i] = 0;
}

void halt_forever(void) {
    static const UINTN HALT_STALL_US = 60u * 1000u * 1000u;
    // Host tests get one stall on their fake clock, then leave through the seam.
    if (BS) BS->Stall(HALT_STALL_US);
    // host_halt copies the reason before it unwinds, so the next halt starts
    // from the plain default again.
    char reason[sizeof(host_halt_reason) + 16];
    snprintf(reason, sizeof(reason), "halt_forever%s%s", host_halt_reason[0] ? ": " : "", host_halt_reason);
    host_halt_reason[0] = 0;
    host_halt(reason);
}

// The firmware's halt: stall forever; nothing to note.
#include "halt.h"

#include "log.h"
#include "util.h"

void note_assertion_halt(const char *expression, const char *file, unsigned line, const char *function) {}

void note_message_halt(const CHAR16 *message) {}

void halt_forever(void) {
    static const UINTN HALT_STALL_US = 60u * 1000u * 1000u;
    for (;;) BS->Stall(HALT_STALL_US);
}

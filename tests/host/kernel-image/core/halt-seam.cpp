/*
 * Turns a halt into a return value: run_until_halt() publishes a jump target in a shared pointer,
 * host_halt() jumps to it, and both exits restore the outer target, so runs can nest.
 */
#include "halt-seam.h"

#include "host-seam.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

static jmp_buf *catcher;

bool run_until_halt(void (*fn)(void *), void *ctx) {
    jmp_buf here;
    jmp_buf *outer = catcher;
    catcher = &here;
    if (setjmp(here)) {
        catcher = outer;
        return true;
    }
    fn(ctx);
    catcher = outer;
    return false;
}

extern "C" [[noreturn]] void host_halt(const char *why) {
    if (!catcher) {
        fprintf(stderr, "halted outside run_until_halt: %s\n", why);
        abort();
    }
    // The jump runs no destructors, so frames between here and the setjmp must not hold objects
    // that need them.
    longjmp(*catcher, 1);
}

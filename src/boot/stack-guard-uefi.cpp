// The failure path of the firmware target's stack-protection checks.
#include "boot/log.h"
#include "boot/stack-guard.h"

extern "C" void __security_check_cookie(uintptr_t cookie) {
    if (cookie == __security_cookie) return;
    halt_with_message(u"vostrel-boot: Stack check failed, halting.");
}

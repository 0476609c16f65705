// The x64 firmware target compiles with -fstack-protector-strong. The probe
// and the test loaders report whatever they are handed and need no secret
// cookie: a fixed value still catches an overrun of a local buffer.
#include <stdint.h>

#include "tests/loaders/uefi-common/port-io.h"
#include "tests/loaders/uefi-common/serial.h"

extern "C" {

uintptr_t __security_cookie = (uintptr_t)0x2b992ddfa23249d6ull;

void __security_check_cookie(uintptr_t cookie) {
    if (cookie == __security_cookie) return;
    serial_line("\r\nPROBE-STACK-SMASHED");
    for (;;) __asm__ volatile("cli; hlt");
}
}

// Host builds have no 32-bit firmware to switch to: a test installs the
// function that stands in for it and sees the argument words the thunk
// would push.
#include "firmware-call.h"

uint32_t (*firmware32_host_call)(uint64_t function, const uint32_t *words);

extern "C" uint32_t call_firmware32(uint64_t function, const uint32_t words[FIRMWARE32_MAX_WORDS]) {
    if (!firmware32_host_call) return 0x80000003u;  // EFI_UNSUPPORTED in 32-bit form
    return firmware32_host_call(function, words);
}

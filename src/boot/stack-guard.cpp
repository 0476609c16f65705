// The stack guard and its seeding. The guard starts from a fixed value so that
// checks work even before seeding.
#include "boot/stack-guard.h"

#include "boot/cpu.h"
#include "boot/util.h"
#include "efi/protocol/rng.h"

uintptr_t __security_cookie = (uintptr_t)0x5e1c3d7a9b04f2c6ull;

// Neither function may carry a guard check itself: the value it would check
// on return is the one being replaced.
__attribute__((no_stack_protector)) uintptr_t stack_guard_random_value(void) {
    uint64_t value = 0;

    EFI_RNG_PROTOCOL *rng = NULL;
    if (locate_protocol(&rng) == EFI_SUCCESS && rng &&
        rng->GetRNG(rng, NULL, sizeof(value), (UINT8 *)&value) == EFI_SUCCESS)
        return (uintptr_t)value;

    if (cpu->rdrand64(&value)) return (uintptr_t)value;

    // Not secret, but at least not the same on every boot.
    return (uintptr_t)cpu->read_tsc();
}

__attribute__((no_stack_protector)) void stack_guard_seed(void) { __security_cookie = stack_guard_random_value(); }

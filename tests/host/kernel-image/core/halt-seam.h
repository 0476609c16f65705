// The host halt seam for these tests: halt_processor_forever() ends in
// host_halt(), which jumps back to the innermost run_until_halt().
#pragma once

#include <string>

// Runs fn(ctx); true when it halted.
bool run_until_halt(void (*fn)(void *), void *ctx);

template <typename F>
bool halts(F &&f) {
    return run_until_halt([](void *c) { (*static_cast<F *>(c))(); }, &f);
}

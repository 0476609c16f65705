// host_halt and its catchers.
#include "fakefw/halt.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fakefw/internal.h"

namespace fakefw {

// Lives in the stack frame of run_expecting_halt; the list holds pointers to such objects,
// innermost last.
struct HaltCatcher {
    jmp_buf jump;
    std::string why;
    size_t start_depth;  // image starts in progress when armed
};

static std::vector<HaltCatcher *> catchers;
static std::string last_reason;

const std::string &last_halt_reason() { return last_reason; }

bool run_expecting_halt(void (*fn)(void *), void *ctx, std::string *why) {
    HaltCatcher catcher;
    catcher.start_depth = current() ? start_depth() : 0;
    catchers.push_back(&catcher);
    // The first pass returns 0 and runs fn; a halt comes back here with 1.
    if (setjmp(catcher.jump) != 0) {
        // host_halt popped the catcher already.
        if (current()) trim_start_stack(catcher.start_depth);
        if (why) *why = catcher.why;
        return true;
    }
    fn(ctx);
    catchers.pop_back();
    return false;
}

static void call_function(void *ctx) { (*static_cast<const std::function<void()> *>(ctx))(); }

HaltResult catch_halt(const std::function<void()> &fn) {
    HaltResult result;
    // The const_cast merely fits the function through the void pointer; call_function restores the
    // const.
    result.halted = run_expecting_halt(call_function, const_cast<std::function<void()> *>(&fn), &result.why);
    return result;
}

}  // namespace fakefw

extern "C" [[noreturn]] void host_halt(const char *why) {
    using namespace fakefw;
    last_reason = why ? why : "";
    if (catchers.empty()) {
        fprintf(stderr, "host_halt: %s (no halt catcher armed)\n", last_reason.c_str());
        fflush(stderr);
        abort();
    }
    HaltCatcher *catcher = catchers.back();
    // Popped before the jump, so a later halt reaches the next outer catcher instead of a frame
    // that has already returned.
    catchers.pop_back();
    catcher->why = last_reason;
    longjmp(catcher->jump, 1);
}

// The host seam for paths that halt the machine on firmware (assertions,
// halt-forever loops, ResetSystem). In host builds such a path calls
// host_halt(), which jumps back to the innermost armed catcher, or, with no
// catcher armed, prints the reason and aborts (so a GoogleTest death test sees
// it). It never hangs.
//
// A catch unwinds with longjmp: destructors of C++ frames between the catcher
// and the halt do not run. The code under test is plain C-style code, so this
// only matters for test code that keeps RAII objects inside the caught call.
#pragma once

#include <functional>
#include <string>

#include "host-seam.h"

namespace fakefw {

struct HaltResult {
    bool halted = false;
    std::string why;  // host_halt's argument when halted
};

// Runs fn(ctx); true when it ended in host_halt (its reason goes to *why).
bool run_expecting_halt(void (*fn)(void *), void *ctx, std::string *why = nullptr);

// The same for any callable: EXPECT_TRUE(fakefw::catch_halt([&] { f(); }).halted);
HaltResult catch_halt(const std::function<void()> &fn);

// Reason of the last halt caught or aborted on, "" when none since start.
const std::string &last_halt_reason();

}  // namespace fakefw

// EXPECT_HALT(statement, substring): the statement must halt with a reason
// that contains substring ("" accepts any reason).
#define EXPECT_HALT(statement, substring)                                                                              \
    do {                                                                                                               \
        ::fakefw::HaltResult halt_result_ = ::fakefw::catch_halt([&] { statement; });                                  \
        EXPECT_TRUE(halt_result_.halted) << #statement " did not halt";                                                \
        EXPECT_NE(halt_result_.why.find(substring), std::string::npos) << "halt reason: " << halt_result_.why;         \
    } while (0)

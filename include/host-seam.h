// The hooks that host builds of the firmware code call where the real machine
// would stop for good (a halt loop, the jump into the kernel). The host tests
// define them (tests/fakefw/halt.cpp): a halting path ends the test's call
// instead of hanging the process. Only the *-host.cpp files include this.
#pragma once

extern "C" [[noreturn]] void host_halt(const char *why);

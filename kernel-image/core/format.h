// The kernel image's printf-style message formatter. Conversions: d i u o x X
// p c s %, with lengths hh h l ll; "ls"/"lc" take UTF-16 and emit UTF-8. Any
// other conversion ends the output. Never writes at or past `size`; leaves a
// NUL when size > 0.
#pragma once

#include <stdarg.h>
#include <stddef.h>

// Returns the length the whole output has, fitted or not. `args` is copied:
// the caller's list is not advanced.
int format_message_v(char *buffer, size_t size, const char *format, va_list args);

// Formats into a 1024-byte static buffer, drops one trailing newline and
// halts through report_fatal_error.
[[noreturn]] void halt_with_formatted_message(const char *format, ...);

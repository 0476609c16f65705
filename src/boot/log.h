// Logging, assertions and the halts of the stub.
//
// Every log line reads "<file>:<line>@<function>: <message>", the file as the
// build names it ("../src/boot/stub.cpp"). Use the macros below so that the
// prefix and its three arguments are always supplied; keep each log site in a
// named function (a lambda's __func__ is "operator()").
#pragma once

#include "efi/types.h"

// Number of log_with_status calls since the last pause_after_messages.
extern UINT32 log_message_count;
// Set once efi_assert has begun its report; never cleared on firmware.
extern bool assert_in_progress;

// Writes one line in the given console attribute (restored afterwards), counts
// it and returns `status` unchanged, so that a caller can report and propagate
// in one statement.
EFI_STATUS log_with_status(EFI_STATUS status, UINTN attribute, const char *format, ...);

// Stalls min(log_message_count, 4) x 2.5 s when messages were logged, then
// resets the counter.
void pause_after_messages(void);

// Reports a failed check and halts. `expression` is the condition's text, or
// "Code should not be reached".
[[noreturn]] void efi_assert(const char *expression, const char *file, unsigned line, const char *function);

// Stalls 60 s in an endless loop (host builds: leaves through host_halt).
[[noreturn]] void halt_forever(void);

// New line if needed, light red, the message, halt_forever. Neither formats
// nor counts.
[[noreturn]] void halt_with_message(const CHAR16 *message);

// Console attributes the stub logs with.
#define LOG_ATTR_ERROR 0x0Cu    // light red on black
#define LOG_ATTR_WARNING 0x0Eu  // yellow on black
#define LOG_ATTR_NOTICE 0x07u   // light grey on black

#define log_full(status, attribute, format, ...)                                                                       \
    log_with_status((status), (attribute), "%s:%i@%s: " format, __FILE__, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
// Error line in light red; returns `status`.
#define log_error_status(status, format, ...) log_full((status), LOG_ATTR_ERROR, format __VA_OPT__(, ) __VA_ARGS__)
// Error line whose status nobody looks at; returns EFI_INVALID_PARAMETER.
#define log_error(format, ...) log_error_status(EFI_INVALID_PARAMETER, format __VA_OPT__(, ) __VA_ARGS__)
// Warning line in yellow; returns `status`.
#define log_warning_status(status, format, ...) log_full((status), LOG_ATTR_WARNING, format __VA_OPT__(, ) __VA_ARGS__)
// Notice line in light grey; returns `status`.
#define log_notice_status(status, format, ...) log_full((status), LOG_ATTR_NOTICE, format __VA_OPT__(, ) __VA_ARGS__)

// Checks for programming errors: the condition's text goes into the report.
#define stub_assert(expr) ((expr) ? (void)0 : efi_assert(#expr, __FILE__, __LINE__, __func__))
#define stub_assert_not_reached() efi_assert("Code should not be reached", __FILE__, __LINE__, __func__)

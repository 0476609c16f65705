// The stub's printf-style formatter: 8-bit formats in, UTF-16 text out, either
// straight to the firmware console or into a new pool string.
//
// Differences from C that callers rely on: '\n' in the format (not in
// arguments) becomes CR LF; "%ls" takes a UTF-16 (char16_t) string; "%c" takes
// one UTF-16 code unit; 'h'/"hh" are accepted and ignored; "%m" prints the
// status text of the run's status and takes no argument; bytes of "%s" text are
// widened as signed 8-bit values (0xE9 becomes 0xFFE9); zero padding never
// applies to strings; there is no floating point. Anything outside the table of
// conversions is an assertion failure, never silently printed. 'l', "ll", 'j',
// 'z' and 't' all mean a 64-bit argument: pass uint64_t/int64_t/size_t, never
// `long` (32 bits on the firmware target).
#pragma once

#include <stdarg.h>

#include "efi/types.h"

// Formats `format` with `args`. allocate == false: one OutputString call on
// ST->ConOut, returns NULL. allocate == true: returns a new NUL-terminated pool
// string (free with FreePool). `status` is what %m prints.
CHAR16 *printf_internal(EFI_STATUS status, const char *format, va_list args, bool allocate);

// printf_internal(EFI_SUCCESS, format, ..., allocate = true). Never NULL.
CHAR16 *xprintf16(const char *format, ...);

// The text %m prints for a status, as an 8-bit string, or NULL when the status
// has no text (then %m prints it as "0x" and lowercase hexadecimal digits).
const char *status_to_string(EFI_STATUS status);

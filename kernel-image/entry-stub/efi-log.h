// The entry stub's leveled logger. A format may begin with a level marker,
// 0x01 and one character: '0'..'7' a level, 'c' "print like an unmarked
// message". Leveled messages print, prefixed "EFI stub: ", when their level is
// below log_threshold; unmarked ones always print, without the prefix.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define STUB_LOG_MARKER "\001"
#define STUB_LOG_ERR STUB_LOG_MARKER "3"
#define STUB_LOG_WARNING STUB_LOG_MARKER "4"
#define STUB_LOG_INFO STUB_LOG_MARKER "6"
#define STUB_LOG_DEBUG STUB_LOG_MARKER "7"
#define STUB_LOG_CONT STUB_LOG_MARKER "c"

// The usual leveled lines: marker, level word, the format.
#define stub_error(format, ...) stub_log(STUB_LOG_ERR "ERROR: " format __VA_OPT__(, ) __VA_ARGS__)
#define stub_warning(format, ...) stub_log(STUB_LOG_WARNING "WARNING: " format __VA_OPT__(, ) __VA_ARGS__)
#define stub_info(format, ...) stub_log(STUB_LOG_INFO format __VA_OPT__(, ) __VA_ARGS__)
#define stub_debug(format, ...) stub_log(STUB_LOG_DEBUG "DEBUG: " format __VA_OPT__(, ) __VA_ARGS__)

constexpr int32_t LOG_THRESHOLD_DEFAULT = 5;
constexpr int32_t LOG_THRESHOLD_QUIET = 4;
constexpr int32_t LOG_THRESHOLD_DEBUG = 10;
constexpr size_t STUB_LOG_BUFFER_SIZE = 256;

// 5 in the image; "quiet" sets 4, efi=debug sets 10.
extern int32_t log_threshold;

// 0 when filtered out, -1 when cut at 255 bytes (then "[Message truncated]\n"
// follows), else the formatted length.
int stub_log(const char *format, ...);
// snprintf: at most size bytes including the NUL; returns the full length.
int format_message(char *buffer, size_t size, const char *format, ...);
// UTF-8 text to ConOut as UTF-16 (LF as CR LF, invalid bytes as U+0080..U+00FF),
// in chunks of at most 126 pending units.
void conout_write_utf8(const char *text);
// ConOut->OutputString(ConOut, text) through the firmware-call layer; the
// status is ignored.
void conout_write_wide(const char16_t *text);

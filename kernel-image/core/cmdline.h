// Command-line scanning: the option scanners over the boot command line, the
// word and list readers, and the number parsers. Nothing allocates; all work
// in place on the command line or a caller's copy.
//
// Scanners treat every byte <= 0x20 as a blank and never look past the NUL
// nor past (line start rounded down to 16) + 64 KiB. Word readers use the
// ISO 8859-1 blank class (0x09-0x0D, 0x20, 0xA0).
#pragma once

#include <stdint.h>

#include "errors.h"

// Value of the last word "name=value" on the line at address `line`: stores
// at most size-1 bytes and a NUL (size 0: nothing), returns the value's full
// length, or -1 when no word matched or line is 0.
int32_t scan_option_value(uint64_t line, const char *name, char *buffer, int32_t size);
// 1-based byte position of the first word equal to `word`, 0 when none, -1
// when line is 0.
int32_t scan_option_flag(uint64_t line, const char *word);
// cmd_line_ptr | ext_cmd_line_ptr << 32 of boot_params_ptr; 0 when no page.
uint64_t boot_command_line_address(void);
int32_t find_option_value(const char *name, char *buffer, int32_t size);
int32_t find_option_flag(const char *word);

// First non-blank character.
char *skip_blanks(const char *text);
// Cuts the next key[=value] word in place (quotes group blanks; a quoted value
// loses its quotes). *param = the key, *value = the value or NULL. Returns the
// first non-blank after the word, or the terminating NUL.
char *split_next_parameter(char *text, char **param, char **value);
// True when a comma-separated element of `list` equals `name`.
bool option_list_contains(const char *list, const char *name);
// Number (base detection) with an optional K, M, G, T, P or E suffix (either
// case, powers of 1024); *end after what was consumed. No overflow check.
uint64_t parse_size_with_suffix(const char *text, char **end);
// One integer of a list at *cursor: 0 none, 1 last, 2 "," follows (passed),
// 3 "-" follows (cursor on it). The low 32 bits go to *out when given.
int read_integer_option(char **cursor, int32_t *out);
// array[1..capacity-1] = values of a comma list with a-b ranges, array[0] =
// their count; returns the address after the list.
char *read_integer_list(const char *text, int32_t capacity, int32_t *array);

// Base 0: "0x"+hex digit = 16, leading "0" = 8, else 10; base 16 skips "0x".
// Wraps modulo 2^64, stops silently; *end (when given) = first unused char.
uint64_t parse_number_auto_base(const char *text, char **end, uint32_t base);
// A leading "-" negates.
int64_t parse_signed_number(const char *text, char **end, uint32_t base);
// Strict: optional "+", digits, optional "\n", NUL. 0 and *value set, -22 junk
// or no digits, -34 overflow; *value untouched on failure.
int parse_number_checked(const char *text, uint32_t base, uint64_t *value);
int parse_ulong_checked(const char *text, uint32_t base, uint64_t *value);

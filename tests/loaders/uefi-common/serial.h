// Report output straight to the first PC UART. The firmware's console also
// draws on that port, with escape sequences; writing the port directly keeps
// our lines whole and free of them, whatever the console does.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi/types.h"

void serial_char(char c);
void serial_text(const char *text);
void serial_line(const char *text);  // text, then CR LF
void serial_hex_bytes(const void *data, size_t size);
void serial_hex_u64(uint64_t value);  // "0x" and at least one digit
void serial_decimal(uint64_t value);
void serial_guid(const EFI_GUID &guid);  // lower case, registry form
// Writes "key=" and leaves the value to the caller.
void serial_key(const char *key);

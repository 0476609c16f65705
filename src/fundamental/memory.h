// The freestanding memory primitives every UEFI program here links, since
// the compiler emits calls to them for copies and initialisations.
#pragma once

#include <stddef.h>

extern "C" {
void *memcpy(void *dest, const void *src, size_t n);
void *memmove(void *dest, const void *src, size_t n);
void *memset(void *dest, int c, size_t n);
int memcmp(const void *a, const void *b, size_t n);
}

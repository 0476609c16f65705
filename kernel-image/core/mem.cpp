#include "mem.h"

#include <stdint.h>

#include "console.h"
#include "fundamental/copy-backward.h"

// no_builtin keeps the compiler from recognising these loops as copies and
// fills and turning them into calls to memcpy/memset, which are these very
// functions in the bare-metal image.
#define NO_MEM_BUILTINS __attribute__((no_builtin("memcpy", "memmove", "memset")))

NO_MEM_BUILTINS static void copy_forward(uint8_t *d, const uint8_t *s, size_t count) {
    for (; count >= 8; count -= 8, d += 8, s += 8) {
        uint64_t word;
        __builtin_memcpy_inline(&word, s, 8);
        __builtin_memcpy_inline(d, &word, 8);
    }
    for (; count; count--) *d++ = *s++;
}

// Byte by byte from the last byte down: memcpy's answer to an overlap.
NO_MEM_BUILTINS static void copy_backward_bytes(uint8_t *d, const uint8_t *s, size_t count) {
    while (count) {
        count--;
        d[count] = s[count];
    }
}

NO_MEM_BUILTINS void *kernel_memcpy(void *dest, const void *src, size_t count) {
    uint8_t *d = (uint8_t *)dest;
    const uint8_t *s = (const uint8_t *)src;
    if ((uintptr_t)s < (uintptr_t)d && (uintptr_t)d - (uintptr_t)s < count) {
        report_warning("Avoiding potentially unsafe overlapping memcpy()!");
        copy_backward_bytes(d, s, count);
    } else {
        copy_forward(d, s, count);
    }
    return dest;
}

NO_MEM_BUILTINS void *kernel_memmove(void *dest, const void *src, size_t count) {
    uint8_t *d = (uint8_t *)dest;
    const uint8_t *s = (const uint8_t *)src;
    if ((uintptr_t)s < (uintptr_t)d && (uintptr_t)d - (uintptr_t)s < count)
        copy_backward_words(d, s, count);
    else
        copy_forward(d, s, count);
    return dest;
}

// A fill of 8-byte words, then the remaining bytes. The words go out through
// rep stosq: processors with fast string operations write whole lines with it
// and skip reading them first, which a loop of stores cannot do.
NO_MEM_BUILTINS void *kernel_memset(void *dest, int value, size_t count) {
    uint8_t *d = (uint8_t *)dest;
    const uint64_t pattern = 0x0101010101010101ull * (uint8_t)value;
    size_t words = count / 8;
    asm volatile("rep stosq" : "+D"(d), "+c"(words) : "a"(pattern) : "memory");
    for (count %= 8; count; count--) *d++ = (uint8_t)value;
    return dest;
}

void secure_zero(void *dest, size_t count) {
    kernel_memset(dest, 0, count);
    // The zeroed bytes count as read: the stores cannot be dropped as dead.
    asm volatile("" : : "r"(dest) : "memory");
}

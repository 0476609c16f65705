#include "mem.h"

#include <stdint.h>

#include "console.h"
#include "fundamental/copy-fill.h"

// no_builtin keeps the compiler from recognising these loops as copies and
// fills and turning them into calls to memcpy/memset, which are these very
// functions in the bare-metal image.
#define NO_MEM_BUILTINS __attribute__((no_builtin("memcpy", "memmove", "memset")))

// memcpy's forward copy: 8-byte words, then the remaining bytes. Short runs
// are a loop of words, four to a block, each block read whole before it is
// written. A long run is rep movsq: with fast string operations it moves whole
// cache lines, fastest from an 8-byte-aligned destination, so the first word
// is copied as it lies and the string starts at the next aligned destination
// within it, writing the bytes between again with the same values. A
// destination less than 8 bytes below the source would have overwritten
// source bytes of that second word, so it starts where it is. The longest
// copies between different offsets in a cache line stream their words past
// the cache instead (copy_streams).
NO_MEM_BUILTINS static void copy_forward_words(uint8_t *d, const uint8_t *s, size_t count) {
    if (copy_streams(d, s, count)) {
        count = copy_lines_streaming(d, s, count);
        for (; count >= 8; count -= 8, d += 8, s += 8) store_u64(d, load_u64(s));
    } else if (count >= STRING_COPY_THRESHOLD) {
        if ((uintptr_t)s - (uintptr_t)d >= 8) {
            size_t skip = -(uintptr_t)d & 7;
            store_u64(d, load_u64(s));
            d += skip;
            s += skip;
            count -= skip;
        }
        size_t words = count / 8;
        asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
    } else {
        size_t done = copy_word_blocks(d, s, count);
        d += done;
        s += done;
        count -= done;
        for (; count >= 8; count -= 8, d += 8, s += 8) store_u64(d, load_u64(s));
    }
    count &= 7;
    if (count & 4) {
        store_u32(d, load_u32(s));
        d += 4;
        s += 4;
    }
    if (count & 2) {
        store_u16(d, load_u16(s));
        d += 2;
        s += 2;
    }
    if (count & 1) *d = *s;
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
        copy_forward_words(d, s, count);
    }
    return dest;
}

NO_MEM_BUILTINS void *kernel_memmove(void *dest, const void *src, size_t count) {
    uint8_t *d = (uint8_t *)dest;
    const uint8_t *s = (const uint8_t *)src;
    if ((uintptr_t)s < (uintptr_t)d && (uintptr_t)d - (uintptr_t)s < count)
        copy_backward(d, s, count);
    else
        copy_forward(d, s, count);
    return dest;
}

NO_MEM_BUILTINS void *kernel_memset(void *dest, int value, size_t count) {
    fill((uint8_t *)dest, (uint8_t)value, count);
    return dest;
}

void secure_zero(void *dest, size_t count) {
    kernel_memset(dest, 0, count);
    // The zeroed bytes count as read: the stores cannot be dropped as dead.
    asm volatile("" : : "r"(dest) : "memory");
}

// The copy and fill bodies that both deliverables' memory primitives are
// built from: the UEFI programs' memcpy, memmove and memset, and the kernel
// image's memmove and memset (its memcpy keeps its own word copy, mem.cpp).
// General registers only: neither target may touch vector registers.
//
// Three size classes, and a fourth for long misaligned copies (see
// copy_streams). Up to 64 bytes, every byte is read into registers
// before any is written, which serves any overlap in one body. Up to
// STRING_COPY_THRESHOLD, 32-byte blocks of words: a string instruction costs
// tens of cycles to start, several times that on some processors when source
// and destination are misaligned, and pays off only on longer runs. Beyond
// it, rep movsb and rep stosb: processors with fast string operations move
// whole cache lines with them and skip reading the lines a store overwrites,
// which no loop of register moves can do. Nothing here sets the direction
// flag; firmware and the image's entries run with it clear.
#pragma once

#include <stddef.h>
#include <stdint.h>

// no_builtin keeps the loops from turning into calls of the very memcpy,
// memmove and memset they implement.
#define COPY_FILL_BODY __attribute__((no_builtin)) inline

constexpr size_t STRING_COPY_THRESHOLD = 1024;
// Copies at least this long outgrow every last-level cache that one core
// gets, so keeping their stores out of the cache costs nothing.
constexpr size_t STREAMING_COPY_THRESHOLD = size_t(16) << 20;

COPY_FILL_BODY uint64_t load_u64(const uint8_t *p) {
    uint64_t word;
    __builtin_memcpy_inline(&word, p, 8);
    return word;
}
COPY_FILL_BODY void store_u64(uint8_t *p, uint64_t word) { __builtin_memcpy_inline(p, &word, 8); }
COPY_FILL_BODY uint32_t load_u32(const uint8_t *p) {
    uint32_t word;
    __builtin_memcpy_inline(&word, p, 4);
    return word;
}
COPY_FILL_BODY void store_u32(uint8_t *p, uint32_t word) { __builtin_memcpy_inline(p, &word, 4); }
COPY_FILL_BODY uint16_t load_u16(const uint8_t *p) {
    uint16_t word;
    __builtin_memcpy_inline(&word, p, 2);
    return word;
}
COPY_FILL_BODY void store_u16(uint8_t *p, uint16_t word) { __builtin_memcpy_inline(p, &word, 2); }

// At most 64 bytes, for any overlap: a head and a tail of the same width that
// together cover the count (overlapping in the middle when it is not a whole
// number of them), all loaded before the first store.
COPY_FILL_BODY void copy_up_to_64(uint8_t *d, const uint8_t *s, size_t count) {
    if (count >= 16) {
        const uint8_t *t = s + count;
        if (count >= 32) {
            uint64_t h0 = load_u64(s), h1 = load_u64(s + 8), h2 = load_u64(s + 16), h3 = load_u64(s + 24);
            uint64_t t0 = load_u64(t - 32), t1 = load_u64(t - 24), t2 = load_u64(t - 16), t3 = load_u64(t - 8);
            uint8_t *e = d + count;
            store_u64(d, h0);
            store_u64(d + 8, h1);
            store_u64(d + 16, h2);
            store_u64(d + 24, h3);
            store_u64(e - 32, t0);
            store_u64(e - 24, t1);
            store_u64(e - 16, t2);
            store_u64(e - 8, t3);
            return;
        }
        uint64_t h0 = load_u64(s), h1 = load_u64(s + 8), t0 = load_u64(t - 16), t1 = load_u64(t - 8);
        store_u64(d, h0);
        store_u64(d + 8, h1);
        store_u64(d + count - 16, t0);
        store_u64(d + count - 8, t1);
    } else if (count >= 8) {
        uint64_t h = load_u64(s), t = load_u64(s + count - 8);
        store_u64(d, h);
        store_u64(d + count - 8, t);
    } else if (count >= 4) {
        uint32_t h = load_u32(s), t = load_u32(s + count - 4);
        store_u32(d, h);
        store_u32(d + count - 4, t);
    } else if (count >= 2) {
        uint16_t h = load_u16(s), t = load_u16(s + count - 2);
        store_u16(d, h);
        store_u16(d + count - 2, t);
    } else if (count) {
        *d = *s;
    }
}

// Whether a forward copy should stream: a long one whose source and
// destination lie at different offsets within a cache line, where rep movsb
// slows to well below memory speed on some processors, and whose destination
// is not within a line below the source (the aligning head of
// copy_lines_streaming would overwrite source bytes it has yet to read).
COPY_FILL_BODY bool copy_streams(const uint8_t *d, const uint8_t *s, size_t count) {
#if defined(__x86_64__)
    return count >= STREAMING_COPY_THRESHOLD && (((uintptr_t)d - (uintptr_t)s) & 63) != 0 &&
           (uintptr_t)s - (uintptr_t)d >= 64;
#else
    // 32-bit firmware may run on processors without movnti.
    (void)d, (void)s, (void)count;
    return false;
#endif
}

// For copy_streams: the first 64 bytes as they lie, then whole 64-byte lines
// of the destination from the first aligned one, loaded as words and stored
// with movnti (general registers, around the cache), fenced so that the
// stores are ordered before whatever follows. d and s end past the lines;
// returns the bytes left, fewer than 64, in the order a forward copy takes.
COPY_FILL_BODY size_t copy_lines_streaming(uint8_t *&d, const uint8_t *&s, size_t count) {
#if defined(__x86_64__)
    copy_up_to_64(d, s, 64);
    size_t skip = -(uintptr_t)d & 63;
    d += skip;
    s += skip;
    count -= skip;
    for (; count >= 64; count -= 64, d += 64, s += 64) {
        uint64_t w0 = load_u64(s), w1 = load_u64(s + 8), w2 = load_u64(s + 16), w3 = load_u64(s + 24);
        uint64_t w4 = load_u64(s + 32), w5 = load_u64(s + 40), w6 = load_u64(s + 48), w7 = load_u64(s + 56);
        asm volatile("movnti %1, (%0)\n\tmovnti %2, 8(%0)\n\tmovnti %3, 16(%0)\n\tmovnti %4, 24(%0)\n\t"
                     "movnti %5, 32(%0)\n\tmovnti %6, 40(%0)\n\tmovnti %7, 48(%0)\n\tmovnti %8, 56(%0)"
                     :
                     : "r"(d), "r"(w0), "r"(w1), "r"(w2), "r"(w3), "r"(w4), "r"(w5), "r"(w6), "r"(w7)
                     : "memory");
    }
    asm volatile("sfence" : : : "memory");
#endif
    return count;
}

// Forward in 32-byte blocks of words, each block read whole before it is
// written: copies the count rounded down to a multiple of 32 and returns it.
COPY_FILL_BODY size_t copy_word_blocks(uint8_t *d, const uint8_t *s, size_t count) {
    size_t done = 0;
    for (; count - done >= 32; done += 32) {
        const uint8_t *b = s + done;
        uint64_t w0 = load_u64(b), w1 = load_u64(b + 8), w2 = load_u64(b + 16), w3 = load_u64(b + 24);
        store_u64(d + done, w0);
        store_u64(d + done + 8, w1);
        store_u64(d + done + 16, w2);
        store_u64(d + done + 24, w3);
    }
    return done;
}

// Forward from the first byte; also right for a destination overlapping the
// source from below, since every block is read whole before it is written
// and the writes stay below every byte still to be read.
COPY_FILL_BODY void copy_forward(uint8_t *d, const uint8_t *s, size_t count) {
    if (count <= 64) {
        copy_up_to_64(d, s, count);
    } else if (count < STRING_COPY_THRESHOLD) {
        size_t done = copy_word_blocks(d, s, count);
        copy_up_to_64(d + done, s + done, count - done);
    } else if (copy_streams(d, s, count)) {
        count = copy_lines_streaming(d, s, count);
        copy_up_to_64(d, s, count);
    } else {
        asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(count) : : "memory");
    }
}

// For a destination overlapping the end of its source (d > s, d - s < count).
// A backward string move is slow everywhere, so a distance of at least a
// string run goes top down in pieces no longer than the distance, each a
// forward copy that cannot overlap itself and that writes only above the
// bytes still to be read. A shorter distance takes 32-byte blocks of words
// from the top down, each read whole before it is written.
COPY_FILL_BODY void copy_backward(uint8_t *d, const uint8_t *s, size_t count) {
    if (count <= 64) {
        copy_up_to_64(d, s, count);
        return;
    }
    size_t distance = (size_t)(d - s);
    if (distance >= STRING_COPY_THRESHOLD) {
        while (count) {
            size_t piece = count < distance ? count : distance;
            count -= piece;
            copy_forward(d + count, s + count, piece);
        }
        return;
    }
    for (; count >= 32; count -= 32) {
        const uint8_t *b = s + count - 32;
        uint64_t w0 = load_u64(b), w1 = load_u64(b + 8), w2 = load_u64(b + 16), w3 = load_u64(b + 24);
        uint8_t *e = d + count - 32;
        store_u64(e + 24, w3);
        store_u64(e + 16, w2);
        store_u64(e + 8, w1);
        store_u64(e, w0);
    }
    copy_up_to_64(d, s, count);
}

// Stores of the byte repeated: head and tail words up to 64 bytes, 32-byte
// blocks and one last overlapping block up to a string run, rep stosb beyond.
COPY_FILL_BODY void fill(uint8_t *d, uint8_t value, size_t count) {
    uint64_t pattern = 0x0101010101010101ull * value;
    if (count > 64 && count < STRING_COPY_THRESHOLD) {
        uint8_t *last = d + count - 32;
        for (; d < last; d += 32) {
            store_u64(d, pattern);
            store_u64(d + 8, pattern);
            store_u64(d + 16, pattern);
            store_u64(d + 24, pattern);
        }
        store_u64(last, pattern);
        store_u64(last + 8, pattern);
        store_u64(last + 16, pattern);
        store_u64(last + 24, pattern);
    } else if (count > 64) {
        asm volatile("rep stosb" : "+D"(d), "+c"(count) : "a"(value) : "memory");
    } else if (count >= 16) {
        uint8_t *e = d + count;
        store_u64(d, pattern);
        store_u64(d + 8, pattern);
        store_u64(e - 16, pattern);
        store_u64(e - 8, pattern);
        if (count > 32) {
            store_u64(d + 16, pattern);
            store_u64(d + 24, pattern);
            store_u64(e - 32, pattern);
            store_u64(e - 24, pattern);
        }
    } else if (count >= 8) {
        store_u64(d, pattern);
        store_u64(d + count - 8, pattern);
    } else if (count >= 4) {
        store_u32(d, (uint32_t)pattern);
        store_u32(d + count - 4, (uint32_t)pattern);
    } else if (count >= 2) {
        store_u16(d, (uint16_t)pattern);
        store_u16(d + count - 2, (uint16_t)pattern);
    } else if (count) {
        *d = value;
    }
}

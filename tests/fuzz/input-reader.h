// Reads a fuzz input front to back as little-endian fields. Past its end a
// field reads as zeros (in part, when only some of its bytes are left), so a
// target never has to check the length before each field.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace fuzz {

struct InputReader {
    const uint8_t *p;
    size_t left;
    template <typename T>
    T take() {
        T v{};
        size_t n = left < sizeof(T) ? left : sizeof(T);
        memcpy(&v, p, n);
        p += n;
        left -= n;
        return v;
    }
};

}  // namespace fuzz

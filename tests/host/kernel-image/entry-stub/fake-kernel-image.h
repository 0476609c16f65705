// Host stand-in for the kernel this image carries: the build constants of a
// kernel shaped like the shipped one, and an unpack_kernel_image that records
// its arguments instead of decoding a payload.
#pragma once

#include <stdint.h>

struct fake_unpack_state {
    uint32_t calls;
    uint64_t output, virt;
    int64_t entry_offset;  // returned on success
    const char *failure;   // when set: passed to the error callback, -1 returned
};
extern fake_unpack_state fake_unpack;
void reset_fake_unpack();

/*
 * Lets code that unpacks and enters the kernel run without a payload: a test sets the outcome in
 * fake_unpack beforehand and reads the recorded arguments there afterwards.
 */
#include "fake-kernel-image.h"

#include "kernel-image/core/unpack.h"

extern "C" {
const uint32_t unpacked_length = 0x43f1254;
const uint32_t kernel_image_span = 0x3a30000;
const uint32_t primary_code_span = 0x1a00000;
const uint32_t secondary_code_offset = 0x30c2000;
const uint32_t secondary_code_span = 0xa6000;
}

fake_unpack_state fake_unpack;

void reset_fake_unpack() { fake_unpack = fake_unpack_state{0, 0, 0, 0x1234, nullptr}; }

int64_t unpack_kernel_image(uint64_t output, uint64_t virt, unpack_error_callback error_cb) {
    fake_unpack.calls++;
    fake_unpack.output = output;
    fake_unpack.virt = virt;
    // The arguments are already recorded here, so they can be checked after a failure too.
    if (fake_unpack.failure) {
        error_cb(fake_unpack.failure);
        return -1;
    }
    return fake_unpack.entry_offset;
}

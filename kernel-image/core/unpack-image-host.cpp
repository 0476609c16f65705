// The kernel "this image carries" in host builds: whatever the tests put in
// host_carried_kernel.
#include "unpack-image-host.h"

packed_kernel host_carried_kernel;

int64_t unpack_kernel_image(uint64_t output, uint64_t virt, unpack_error_callback error_cb) {
    return unpack_payload(host_carried_kernel, output, virt, error_cb);
}

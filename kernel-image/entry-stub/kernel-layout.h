// Constants of the kernel that this image carries, computed by the build from
// the kernel's ELF image and stored in the image's read-only data.
#pragma once

#include <stdint.h>

extern "C" {
// In-memory span of the kernel from its first loadable byte to its end.
extern const uint32_t kernel_image_span;
// The code range that starts at the placed kernel's first byte.
extern const uint32_t primary_code_span;
// The second code range: its offset from the placed kernel's first byte and length.
extern const uint32_t secondary_code_offset;
extern const uint32_t secondary_code_span;
}

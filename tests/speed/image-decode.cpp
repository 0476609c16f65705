// The kernel image's payload decode, compiled with the image's own flags for
// the speed benchmark: a static zstd context in the fixed workspace, as the
// image decodes. Warnings of the image's copy routine go nowhere here.
#include <stddef.h>
#include <stdint.h>

#include "kernel-image/core/console.h"
#include "kernel-image/core/unpack.h"

#include <zstd.h>

void report_warning(const char *) {}

extern "C" __attribute__((visibility("default"))) size_t speed_image_decode(void *workspace, void *out, size_t capacity,
                                                                            const void *in, size_t size) {
    ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(workspace, ZSTD_WORKSPACE_SIZE);
    if (!dctx) return 0;
    size_t result = ZSTD_decompressDCtx(dctx, out, capacity, in, size);
    return ZSTD_isError(result) ? 0 : result;
}

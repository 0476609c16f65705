// The stub's devicetree reading: the check a blob passes before it is
// installed, the root "compatible" walk and the match against a string, over
// a blob of exactly the input's bytes (so that AddressSanitizer bounds it).
// A blob the check accepts must give a walk that stays inside its total size.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "boot/devicetree.h"
#include "boot/util.h"
#include "tests/fuzz/firmware-shim.h"

static uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ST = fuzz::system_table();
    BS = ST->BootServices;
    RT = ST->RuntimeServices;

    // malloc's blocks are aligned for the walk's words; a zero-sized input
    // still gets a block, so the check sees a valid pointer.
    uint8_t *blob = (uint8_t *)malloc(size ? size : 1);
    if (!blob) abort();
    memcpy(blob, data, size);

    bool valid = devicetree_check(blob, size);
    // The walk's own contract: the header and totalsize bytes are there.
    if (size >= FDT_HEADER_SIZE && be32(blob + 4) <= size) {
        const char *compatible = devicetree_get_compatible(blob);
        if (compatible && valid) {
            // Inside the blob's total size, NUL included.
            size_t total = be32(blob + 4);
            const uint8_t *at = (const uint8_t *)compatible;
            if (at < blob || at >= blob + total || !memchr(at, 0, (size_t)(blob + total - at))) abort();
        }
        if (compatible) {
            if (devicetree_match_by_compatible(blob, size, compatible) != EFI_SUCCESS) abort();
        }
    }
    devicetree_match_by_compatible(blob, size, "vendor,board");
    devicetree_match_by_compatible(blob, size, "");

    free(blob);
    return 0;
}

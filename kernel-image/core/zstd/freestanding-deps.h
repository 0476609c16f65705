/* Forced in front of every zstd decoder source built for the kernel image.
 *
 * The image has no C library and no allocator: predefining the guards of
 * zstd_deps.h keeps it from pulling in libc headers and points the library's
 * copy, move and fill at the image's own memcpy, memmove and memset, and
 * every allocation at NULL (the image only ever uses a static context in a
 * caller-supplied workspace, which needs none). */
#ifndef KERNEL_IMAGE_ZSTD_FREESTANDING_DEPS_H
#define KERNEL_IMAGE_ZSTD_FREESTANDING_DEPS_H

#include <limits.h>
#include <stddef.h>

void *memcpy(void *dest, const void *src, size_t count);
void *memmove(void *dest, const void *src, size_t count);
void *memset(void *dest, int value, size_t count);

#define ZSTD_DEPS_COMMON
#define ZSTD_memcpy(d, s, l) memcpy((d), (s), (l))
#define ZSTD_memmove(d, s, l) memmove((d), (s), (l))
#define ZSTD_memset(p, v, l) memset((p), (v), (l))

#define ZSTD_DEPS_MALLOC
#define ZSTD_malloc(s) ((void)(s), (void *)0)
#define ZSTD_calloc(n, s) ((void)(n), (void)(s), (void *)0)
#define ZSTD_free(p) ((void)(p))

/* xxhash would include <assert.h> for C11 static_assert. */
#define XXH_STATIC_ASSERT(c)                                                                                           \
    do {                                                                                                               \
        _Static_assert((c), #c);                                                                                       \
    } while (0)

#endif

/* Forced in front of every zstd decoder source built for the kernel image,
 * C and assembly alike.
 *
 * The image has no C library and no allocator: predefining the guards of
 * zstd_deps.h keeps it from pulling in libc headers and points the library's
 * copy, move and fill at the image's own memcpy, memmove and memset, and
 * every allocation at NULL (the image only ever uses a static context in a
 * caller-supplied workspace, which needs none).
 *
 * The copies go through the compiler's builtins: one of a constant small size
 * becomes a few register moves in place, as the decoder's hot loops expect,
 * and every other one is still a call of the image's routine. */
#ifndef KERNEL_IMAGE_ZSTD_FREESTANDING_DEPS_H
#define KERNEL_IMAGE_ZSTD_FREESTANDING_DEPS_H

/* The library's portability header decides from the build's operating system
 * whether its x86-64 Huffman assembly may be used. The image runs on none, but
 * it is an x86-64 ELF program with the calling convention that assembly is
 * written for, and the assembly passes the image's position-independence
 * check; so these choices are made here and the library's header is kept out
 * by its include guard. BMI2 is chosen at run time from CPUID (the image's
 * flags enable nothing beyond the base instruction set), and the assembly runs
 * only on the BMI2 path. */
#define ZSTD_PORTABILITY_MACROS_H
#define ZSTD_MEMORY_SANITIZER 0
#define ZSTD_ADDRESS_SANITIZER 0
#define ZSTD_DATAFLOW_SANITIZER 0
#define ZSTD_HIDE_ASM_FUNCTION(func) .hidden func
#define DYNAMIC_BMI2 1
#define ZSTD_ASM_SUPPORTED 1
#define ZSTD_ENABLE_ASM_X86_64_BMI2 1
#define ZSTD_CET_ENDBRANCH

#ifndef __ASSEMBLER__
#include <limits.h>
#include <stddef.h>

void *memcpy(void *dest, const void *src, size_t count);
void *memmove(void *dest, const void *src, size_t count);
void *memset(void *dest, int value, size_t count);

#define ZSTD_DEPS_COMMON
#define ZSTD_memcpy(d, s, l) __builtin_memcpy((d), (s), (l))
#define ZSTD_memmove(d, s, l) __builtin_memmove((d), (s), (l))
#define ZSTD_memset(p, v, l) __builtin_memset((p), (v), (l))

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

#endif

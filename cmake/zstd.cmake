# The zstd decoder, compiled from the verified source in ZSTD_SOURCE_DIR.
# Only lib/common and lib/decompress are used; these options give the
# 95,960-byte static decompression context the kernel image relies on.
set(ZSTD_DECODER_SOURCES
    ${ZSTD_SOURCE_DIR}/common/entropy_common.c
    ${ZSTD_SOURCE_DIR}/common/error_private.c
    ${ZSTD_SOURCE_DIR}/common/fse_decompress.c
    ${ZSTD_SOURCE_DIR}/common/xxhash.c
    ${ZSTD_SOURCE_DIR}/common/zstd_common.c
    ${ZSTD_SOURCE_DIR}/decompress/huf_decompress.c
    ${ZSTD_SOURCE_DIR}/decompress/zstd_ddict.c
    ${ZSTD_SOURCE_DIR}/decompress/zstd_decompress.c
    ${ZSTD_SOURCE_DIR}/decompress/zstd_decompress_block.c
    ${ZSTD_SOURCE_DIR}/decompress/huf_decompress_amd64.S)
# BMI2 is chosen at run time and the x86-64 Huffman assembly is used on that
# path, in the host build as in the image. Run-time BMI2 adds an 8-byte slot
# to the decoder context; the literal staging buffer (64 KiB by default, a
# documented tunable) gives those 8 bytes back, so that the context stays
# exactly the 95,960 bytes the image's workspace is built around.
set(ZSTD_DECODER_DEFINES ZSTD_TRACE=0 ZSTD_DECODER_INTERNAL_BUFFER=65528)

add_library(zstd_decoder_host STATIC ${ZSTD_DECODER_SOURCES})
target_compile_definitions(zstd_decoder_host PUBLIC ${ZSTD_DECODER_DEFINES} ZSTD_STATIC_LINKING_ONLY)
target_include_directories(zstd_decoder_host SYSTEM PUBLIC ${ZSTD_SOURCE_DIR})
target_compile_options(zstd_decoder_host PRIVATE -w)

# The same decoder inside the kernel image: freestanding and position-
# independent (bare-metal flags: no SSE, no red zone, hidden visibility), no
# C library headers, the image's own memcpy/memmove/memset behind every copy
# the compiler does not inline, and no allocator
# (kernel-image/core/zstd/freestanding-deps.h); the image only ever uses a
# static context in a workspace from its boot heap.
set(ZSTD_DECODER_BAREMETAL_SOURCES ${ZSTD_DECODER_SOURCES})
set(ZSTD_DECODER_BAREMETAL_DEFINES ${ZSTD_DECODER_DEFINES})

# Code generation: the image's -mgeneral-regs-only also takes away the
# prefetch instructions, which the compiler files under SSE, and with them the
# prefetches the sequence decoder issues ahead of far matches (the long-offset
# path of the high levels). -mprfchw gives them back without any vector
# register: prefetcht0/prefetcht1 name only an address, exist on every x86-64
# processor and work before the image enables SSE; the decoder asks only for
# read prefetches, so prefetchw is never emitted. -O3 is zstd's own build
# level.
set(ZSTD_DECODER_BAREMETAL_OPTIONS -mprfchw -O3
    "SHELL:-include ${CMAKE_SOURCE_DIR}/kernel-image/core/zstd/freestanding-deps.h")
baremetal_object_library(zstd_decoder_baremetal SOURCES ${ZSTD_DECODER_BAREMETAL_SOURCES}
    INCLUDES ${ZSTD_SOURCE_DIR}
    DEFINES ${ZSTD_DECODER_BAREMETAL_DEFINES}
    OPTIONS -nostdlibinc -w ${ZSTD_DECODER_BAREMETAL_OPTIONS})

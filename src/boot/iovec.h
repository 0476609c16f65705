// A span of bytes: {pointer, length}. Host builds use the system's definition
// (same layout) so that the two never clash.
#pragma once

#include <stddef.h>

#if defined(VB_TARGET_HOST)
#include <sys/uio.h>
#else
struct iovec {
    void *iov_base;
    size_t iov_len;
};
#endif

// Pointer and length both given.
inline bool iovec_is_set(const iovec *iov) { return iov && iov->iov_base && iov->iov_len > 0; }

// No length without a pointer.
inline bool iovec_is_valid(const iovec *iov) { return iov && (iov->iov_base || iov->iov_len == 0); }

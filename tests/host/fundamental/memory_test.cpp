// The firmware programs' memcpy, memmove and memset, compiled with the UEFI
// target's flags and renamed uefi_* (tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include "../memory-primitive-cases.h"

extern "C" {
// C linkage carries no parameter types, so these declarations must be kept in step with the
// definitions by hand; a mismatch would still link.
void *uefi_memcpy(void *, const void *, size_t);
void *uefi_memmove(void *, const void *, size_t);
void *uefi_memset(void *, int, size_t);
int uefi_memcmp(const void *, const void *, size_t);
}

namespace {

using memory_cases::Layout;

TEST(UefiMemory, CopyEverySizeAndAlignment) { memory_cases::check_copies(uefi_memcpy, Layout::Apart); }

TEST(UefiMemory, MoveEveryOverlap) {
    memory_cases::check_copies(uefi_memmove, Layout::Apart);
    memory_cases::check_copies(uefi_memmove, Layout::DestBelowOverlapping);
    // With the destination above the source, a forward copy would overwrite source bytes not yet
    // read.
    memory_cases::check_copies(uefi_memmove, Layout::DestAboveOverlapping);
}

TEST(UefiMemory, FillEverySizeAndAlignment) { memory_cases::check_fills(uefi_memset); }

TEST(UefiMemory, EveryChangeOfMethod) {
    memory_cases::check_method_edge_copies(uefi_memcpy, Layout::Apart);
    for (Layout layout : {Layout::Apart, Layout::DestBelowOverlapping, Layout::DestAboveOverlapping})
        memory_cases::check_method_edge_copies(uefi_memmove, layout);
    memory_cases::check_method_edge_fills(uefi_memset);
}

TEST(UefiMemory, CompareOrdersByFirstDifferingUnsignedByte) {
    // As unsigned bytes 0x80 is greater than 0x7f; as signed ones it would be -128 and sort first.
    const uint8_t a[] = {1, 2, 0x80}, b[] = {1, 2, 0x7f};
    EXPECT_EQ(uefi_memcmp(a, b, 2), 0);
    EXPECT_EQ(uefi_memcmp(a, b, 3), 1);
    EXPECT_EQ(uefi_memcmp(b, a, 3), -1);
    EXPECT_EQ(uefi_memcmp(a, b, 0), 0);
}

}  // namespace

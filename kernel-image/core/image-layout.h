// Run-time addresses of the parts of the running kernel image that the
// early code maps and reports against. The linker script places them
// (image-layout-baremetal.cpp); host builds stand in a buffer of their own
// (image-layout-host.cpp).
#pragma once

#include <stdint.h>

// The page-table area at the end of the image: the startup head's six
// tables, the identity map's 26 pages, and the final top-level table.
constexpr uint32_t PAGE_TABLE_AREA_PAGES = 33;
constexpr uint32_t HEAD_TABLE_PAGES = 6;

// First byte of the protected-mode image (_head, the 32-bit entry).
uint64_t image_start(void);
// End of the page-table area, the last byte of the image's memory plus one.
uint64_t image_end(void);
// First page of the page-table area (the startup head's top-level table).
uint64_t page_table_area(void);

// The compressed kernel this image carries: where its payload lies, what it
// decodes to, and the bytes the placed kernel occupies (zero-initialised
// data included).
uint64_t carried_payload_address(void);
uint32_t carried_unpacked_length(void);
uint32_t carried_kernel_span(void);

// Run-time address of the boot heap inside the running image.
uint64_t image_heap_address(void);

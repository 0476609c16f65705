// Host builds: the stand-in image behind image-layout.h. `start` and `end`
// name a range the tests choose, and so do the carried kernel's figures; the
// page-table area is a real, 4 KiB-aligned buffer of 33 pages.
#pragma once

#include <stdint.h>

struct host_image_layout {
    uint64_t start;
    uint64_t end;
    uint64_t payload;          // carried_payload_address()
    uint32_t unpacked_length;  // carried_unpacked_length()
    uint32_t span;             // carried_kernel_span()
    uint64_t heap;             // image_heap_address(); the heap itself is real host memory
};

extern host_image_layout host_image;
// The stand-in page-table area (PAGE_TABLE_AREA_PAGES pages).
extern uint8_t host_page_table_area[];

/*
 * Answers the image-layout.h queries from host_image, read afresh on each call, so changing a
 * field changes the next answer; the page-table area alone ignores host_image and stays at one
 * address.
 */
#include "image-layout-host.h"

#include "image-layout.h"

alignas(4096) uint8_t host_page_table_area[PAGE_TABLE_AREA_PAGES * 4096];
host_image_layout host_image = {0x1000000, 0x1200000, 0x1000200, 0x2d310, 0x3a30000, 0x1100000};

uint64_t image_start(void) { return host_image.start; }

uint64_t image_end(void) { return host_image.end; }

uint64_t page_table_area(void) { return (uint64_t)host_page_table_area; }

uint64_t carried_payload_address(void) { return host_image.payload; }

uint32_t carried_unpacked_length(void) { return host_image.unpacked_length; }

uint32_t carried_kernel_span(void) { return host_image.span; }

uint64_t image_heap_address(void) { return host_image.heap; }

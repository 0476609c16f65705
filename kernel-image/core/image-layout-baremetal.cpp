/*
 * Turns linker-script symbols and the carried payload's figures into the plain integers that
 * image-layout.h promises; since the symbols are reached PC-relatively, their addresses are where
 * the image runs, not where it was linked.
 */
#include "image-layout.h"

#include "heap.h"
#include "unpack.h"

// Linker-script symbols, reached PC-relatively.
extern "C" {
extern uint8_t __pm_start[];
extern uint8_t __image_end[];
extern uint8_t __page_tables_start[];
}

uint64_t image_start(void) { return (uint64_t)__pm_start; }

uint64_t image_end(void) { return (uint64_t)__image_end; }

uint64_t page_table_area(void) { return (uint64_t)__page_tables_start; }

uint64_t carried_payload_address(void) { return (uint64_t)compressed_payload; }

uint32_t carried_unpacked_length(void) { return unpacked_length; }

uint32_t carried_kernel_span(void) { return kernel_image_span; }

uint64_t image_heap_address(void) { return (uint64_t)boot_heap_area; }

// The processor's page sizes: the 4 KiB page and the 2 MiB and 1 GiB leaves
// of the page tables.
#pragma once

#include <stdint.h>

constexpr uint64_t PAGE_SIZE = 0x1000;
constexpr uint64_t PAGE_OFFSET_MASK = PAGE_SIZE - 1;
constexpr uint64_t PAGE_4K = PAGE_SIZE;
constexpr uint64_t PAGE_2M = 0x200000;
constexpr uint64_t PAGE_1G = 0x40000000;

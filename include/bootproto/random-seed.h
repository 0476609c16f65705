// The random-seed configuration table (RANDOM_SEED_TABLE_GUID): a seed that
// one boot stage hands to the next and finally to the kernel. The unified
// image stub installs it, the kernel image merges fresh bytes into it.
#pragma once

#include <stdint.h>

struct random_seed_table {
    uint32_t size;  // seed bytes that follow
    uint8_t seed[];
};
static_assert(sizeof(random_seed_table) == 4);

// The seed each stage installs.
constexpr uint32_t RANDOM_SEED_SIZE = 32;
// A table found in place with a larger size field is not trusted: it is
// neither read, merged, wiped nor freed.
constexpr uint32_t RANDOM_SEED_TABLE_MAX_SIZE = 512;

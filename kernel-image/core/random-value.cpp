/*
 * Hashes the build banner and, when there is one, the boot parameter page into 64 bits, then XORs
 * in whatever the hardware offers. The time-stamp counter joins RDRAND or stands in for it; the
 * 8254 timer is read only when neither contributes.
 */
#include "boot-params.h"
#include "cpu-features.h"
#include "kaslr.h"
#include "mem.h"
#include "port-io.h"

constexpr uint32_t BANNER_WORDS = BUILD_BANNER_SIZE / 8;
constexpr uint32_t BOOT_PARAMS_WORDS = sizeof(boot_params) / 8;
constexpr uint64_t MIX_MULTIPLIER = 0x5d6008cbf3848dd3ull;

constexpr uint16_t I8254_COMMAND = 0x43;
constexpr uint16_t I8254_COUNTER0 = 0x40;
constexpr uint8_t I8254_READ_BACK_COUNTER0 = 0xc2;  // latch status and count of counter 0
constexpr uint8_t I8254_STATUS_NULL_COUNT = 0x40;
// A machine without the timer reads 0xff, null count forever: after this
// many latches the count is taken as it is.
constexpr int I8254_LATCH_ATTEMPTS = 1000;

// Rotates right by 7 before each XOR, so equal words at different positions do not simply cancel.
static uint64_t mix_words(uint64_t h, const void *data, uint32_t words) {
    const uint8_t *bytes = (const uint8_t *)data;
    for (uint32_t i = 0; i < words; i++) {
        uint64_t word;
        kernel_memcpy(&word, bytes + 8 * i, 8);
        h = (h >> 7 | h << 57) ^ word;
    }
    return h;
}

static uint16_t read_i8254_count(void) {
    uint8_t status, low, high;
    int attempts = 0;
    // Each pass reads all three latched bytes, status first, so none is left to be taken for the
    // next pass's status. An empty bus gives 0xffff after 1000 passes.
    do {
        io_write_byte(I8254_READ_BACK_COUNTER0, I8254_COMMAND);
        status = io_read_byte(I8254_COUNTER0);
        low = io_read_byte(I8254_COUNTER0);
        high = io_read_byte(I8254_COUNTER0);
    } while ((status & I8254_STATUS_NULL_COUNT) && ++attempts < I8254_LATCH_ATTEMPTS);
    return (uint16_t)(low | high << 8);
}

// On false, the hash is unchanged.
static bool mix_rdrand(uint64_t *h) {
    if (!test_cpu_capability(CPU_CAP_RDRAND)) return false;
    for (int i = 0; i < RDRAND_ATTEMPTS; i++) {
        uint64_t value;
        if (cpu_rdrand64(&value)) {
            *h ^= value;
            return true;
        }
    }
    return false;
}

uint64_t derive_random_value(void) {
    uint64_t h = mix_words(0, build_banner, BANNER_WORDS);
    if (boot_params_ptr) h = mix_words(h, boot_params_ptr, BOOT_PARAMS_WORDS);

    if (mix_rdrand(&h)) {
        if (test_cpu_capability(CPU_CAP_TSC)) h ^= cpu_read_tsc();
    } else if (test_cpu_capability(CPU_CAP_TSC)) {
        h ^= cpu_read_tsc();
    } else {
        h ^= read_i8254_count();
    }

    // Adds the product's high half to its low half: h = 4 gives 0x7580232fce12374c plus a carry of
    // 1.
    unsigned __int128 product = (unsigned __int128)h * MIX_MULTIPLIER;
    return (uint64_t)(product >> 64) + (uint64_t)product;
}

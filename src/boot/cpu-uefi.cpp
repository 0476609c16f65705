// The processor's own instructions behind cpu_native.
#include "boot/cpu.h"

static void native_cpuid(uint32_t leaf, uint32_t subleaf, CpuidResult *out) {
    uint32_t a, b, c, d;
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
    *out = {a, b, c, d};
}

static uint64_t native_read_msr(uint32_t index) {
    uint32_t lo, hi;
    // The result comes split over EDX:EAX; an unimplemented index raises a general-protection
    // fault.
    __asm__ volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(index));
    return ((uint64_t)hi << 32) | lo;
}

static bool native_rdrand64(uint64_t *value) {
    CpuidResult r;
    native_cpuid(1, 0, &r);
    if (!(r.ecx & (1u << 30)))  // RDRAND not offered
        return false;
    // The instruction may transiently fail; retry a few times as is usual.
    for (int attempt = 0; attempt < 10; attempt++) {
        uint64_t v;
        uint8_t ok;
        __asm__ volatile("rdrand %0; setc %1" : "=r"(v), "=qm"(ok) : : "cc");
        if (ok) {
            *value = v;
            return true;
        }
    }
    return false;
}

static uint64_t native_read_tsc(void) {
    uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return ((uint64_t)hi << 32) | lo;
}

const CpuAccess cpu_native = {native_cpuid, native_read_msr, native_rdrand64, native_read_tsc};

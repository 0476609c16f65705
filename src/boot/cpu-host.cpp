// A host process reads no CPUID leaf, MSR, RDRAND or TSC of its own: tests put
// their models behind `cpu` instead.
#include "boot/cpu.h"

static void native_cpuid(uint32_t leaf, uint32_t subleaf, CpuidResult *out) { *out = {}; }
static uint64_t native_read_msr(uint32_t index) { return 0; }
static bool native_rdrand64(uint64_t *value) { return false; }
static uint64_t native_read_tsc(void) { return 0; }

const CpuAccess cpu_native = {native_cpuid, native_read_msr, native_rdrand64, native_read_tsc};

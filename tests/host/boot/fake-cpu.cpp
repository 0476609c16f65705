#include "fake-cpu.h"

FakeCpu *FakeCpu::active = nullptr;

static void fake_cpuid(uint32_t leaf, uint32_t subleaf, CpuidResult *out) {
    FakeCpu *c = FakeCpu::active;
    c->leaves_read.push_back(leaf);
    auto it = c->leaves.find({leaf, subleaf});
    *out = it == c->leaves.end() ? CpuidResult{} : it->second;
}

static uint64_t fake_read_msr(uint32_t index) {
    FakeCpu *c = FakeCpu::active;
    c->msr_reads.push_back(index);
    auto it = c->msrs.find(index);
    // An MSR the test did not list reads as 0, as an unlisted CPUID leaf does.
    return it == c->msrs.end() ? 0 : it->second;
}

static bool fake_rdrand64(uint64_t *value) {
    FakeCpu *c = FakeCpu::active;
    if (!c->rdrand_works) return false;
    *value = c->rdrand_value;
    return true;
}

static uint64_t fake_read_tsc(void) { return FakeCpu::active->tsc; }

const CpuAccess FakeCpu::table = {fake_cpuid, fake_read_msr, fake_rdrand64, fake_read_tsc};

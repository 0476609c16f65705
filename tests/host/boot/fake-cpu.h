// A processor described leaf by leaf for the stub's CPU seam. A fixture that
// holds a FakeCpu has the stub read it in place of the host's processor for
// as long as the fixture lives.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "boot/cpu.h"

// Leaves and MSRs not given read as zeros.
struct FakeCpu {
    std::map<std::pair<uint32_t, uint32_t>, CpuidResult> leaves;
    std::map<uint32_t, uint64_t> msrs;
    std::vector<uint32_t> msr_reads;
    std::vector<uint32_t> leaves_read;
    bool rdrand_works = false;
    uint64_t rdrand_value = 0;
    uint64_t tsc = 0;

    FakeCpu() {
        active = this;
        cpu = &table;
    }
    ~FakeCpu() {
        cpu = &cpu_native;
        active = nullptr;
    }
    FakeCpu(const FakeCpu &) = delete;
    FakeCpu &operator=(const FakeCpu &) = delete;

    void set(uint32_t leaf, CpuidResult r, uint32_t subleaf = 0) { leaves[{leaf, subleaf}] = r; }
    // Three registers holding 12 characters, in the order given.
    static void put_text(uint32_t *a, uint32_t *b, uint32_t *c, const char *text) {
        uint32_t *regs[3] = {a, b, c};
        for (int i = 0; i < 12; i++) *regs[i / 4] |= (uint32_t)(uint8_t)text[i] << (8 * (i % 4));
    }

    static FakeCpu *active;
    static const CpuAccess table;
};

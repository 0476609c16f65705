/*
 * Plays the processor for host builds by answering from host_cpu instead of executing
 * instructions. A test resets the model, describes leaves and registers, runs the code and then
 * reads the counters and recorded values. The model is global, so its state carries over until the
 * next reset.
 */
#include "cpu-host.h"

host_cpu_model host_cpu;

void host_cpu_reset(void) {
    host_cpu = {};
    host_cpu.cr0 = CR0_PG | 1;
}

void host_cpu_set_leaf(uint32_t leaf, uint32_t subleaf, cpuid_regs regs) {
    for (uint32_t i = 0; i < host_cpu.leaf_count; i++) {
        if (host_cpu.leaves[i].leaf == leaf && host_cpu.leaves[i].subleaf == subleaf) {
            host_cpu.leaves[i].regs = regs;
            return;
        }
    }
    // With all 16 slots taken, a new leaf is dropped silently and reads as zeros.
    if (host_cpu.leaf_count < sizeof(host_cpu.leaves) / sizeof(host_cpu.leaves[0]))
        host_cpu.leaves[host_cpu.leaf_count++] = {leaf, subleaf, regs};
}

void cpu_cpuid(uint32_t leaf, uint32_t subleaf, cpuid_regs *out) {
    *out = {};
    for (uint32_t i = 0; i < host_cpu.leaf_count; i++)
        if (host_cpu.leaves[i].leaf == leaf && host_cpu.leaves[i].subleaf == subleaf) *out = host_cpu.leaves[i].regs;
}

uint64_t cpu_read_cr0(void) { return host_cpu.cr0; }
void cpu_write_cr0(uint64_t value) { host_cpu.cr0 = value; }
uint64_t cpu_read_cr3(void) { return host_cpu.cr3; }

void cpu_write_cr3(uint64_t value) {
    host_cpu.cr3 = value;
    host_cpu.cr3_writes++;
}

uint64_t cpu_read_cr4(void) { return host_cpu.cr4; }

bool cpu_rdrand64(uint64_t *value) {
    host_cpu.rdrand_attempts++;
    // With rdrand_failures at 2, two attempts return false and leave *value untouched; the third
    // succeeds.
    if (host_cpu.rdrand_failures) {
        host_cpu.rdrand_failures--;
        return false;
    }
    *value = host_cpu.rdrand_value;
    return true;
}

uint64_t cpu_read_tsc(void) {
    host_cpu.tsc_reads++;
    return host_cpu.tsc;
}

// 0x37f is the control word that FNINIT leaves, so fpu_responds accepts it.
void cpu_probe_fpu(uint16_t *status, uint16_t *control) {
    *status = host_cpu.fpu_present ? 0 : 0xffff;
    *control = host_cpu.fpu_present ? 0x37f : 0xffff;
}

void cpu_load_gdt(uint64_t base, uint16_t limit) {
    host_cpu.gdt_base = base;
    host_cpu.gdt_limit = limit;
}

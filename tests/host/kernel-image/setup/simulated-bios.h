// A simulated PC for the real-mode setup program's host tests: the memory
// below 1 MiB (plus the wrap at 1 MiB the A20 gate decides), BIOS interrupts
// answered from tables, ports, CPUID and MSRs.
#pragma once

#include <gtest/gtest.h>

#include <csetjmp>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kernel-image/setup/rm-host.h"
#include "kernel-image/setup/rm-video.h"

struct SimulatedBios : rm_host_machine {
    std::vector<uint8_t> memory = std::vector<uint8_t>(0x110000, 0);
    bool a20_open = true;
    // Answers by interrupt number; the default leaves the registers alone
    // with carry set (an unsupported call).
    std::map<uint8_t, std::function<void(rm_regs &)>> interrupts;
    std::vector<std::pair<uint8_t, uint32_t>> calls;  // interrupt, EAX in
    std::string teletype;                             // INT 10h AH=0Eh output
    std::map<uint32_t, rm_cpuid_result> cpuid_leaves;
    std::map<uint32_t, uint64_t> msrs;
    std::map<uint16_t, uint8_t> port_values;  // what inb answers
    std::vector<std::pair<uint16_t, uint32_t>> port_writes;
    std::function<void(uint8_t, uint16_t)> on_outb;
    std::string serial;  // bytes written to the console port
    jmp_buf halted;
    bool pm_jumped = false;
    uint32_t code32_start = 0, boot_params_linear = 0;
    // The interrupt flag: cleared by the program's cli, as a loader's
    // realmode_swtch hook may leave it (on_realmode_swtch plays the hook).
    bool interrupts_enabled = true, interrupts_enabled_at_jump = true;
    std::function<void(uint32_t)> on_realmode_swtch;
    // The VGA attribute controller: port 0x3c0 takes an index (bits 0-4,
    // bit 5 = screen on) and a data byte in turn; reading the input status
    // register (0x3da, or 0x3ba in mono modes) sets it back to the index.
    struct {
        bool data_phase = false;
        uint8_t index = 0x20;
        uint8_t registers[0x20] = {};
    } attribute;

    // The program's buffers, as far pointers: each gets a segment of its own.
    std::vector<const uint8_t *> buffers;

    SimulatedBios();
    ~SimulatedBios() { rm_host = nullptr; }

    void bios_call(uint8_t number, rm_regs *regs) override;
    [[noreturn]] void halt() override { longjmp(halted, 1); }
    [[noreturn]] void pm_jump(uint32_t start, uint32_t linear) override {
        pm_jumped = true;
        interrupts_enabled_at_jump = interrupts_enabled;
        code32_start = start;
        boot_params_linear = linear;
        longjmp(halted, 2);
    }
    void realmode_swtch(uint32_t hook) override {
        if (on_realmode_swtch) on_realmode_swtch(hook);
    }
    void disable_interrupts() override { interrupts_enabled = false; }
    uint32_t linear(const void *p) override;
    void far_pointer(const void *p, uint16_t *segment, uint16_t *offset) override;
    uint32_t far_read(uint16_t segment, uint16_t offset, int bytes) override;
    void far_write(uint16_t segment, uint16_t offset, uint32_t value, int bytes) override;
    rm_cpuid_result cpuid(uint32_t leaf, uint32_t subleaf) override;
    uint64_t read_msr(uint32_t msr) override { return msrs[msr]; }
    std::function<void(uint32_t, uint64_t)> on_write_msr;
    void write_msr(uint32_t msr, uint64_t value) override {
        msrs[msr] = value;
        if (on_write_msr) on_write_msr(msr, value);
    }
    uint8_t inb(uint16_t port) override;
    void outb(uint8_t value, uint16_t port) override;
    void outw(uint16_t value, uint16_t port) override { port_writes.push_back({port, value}); }

    // Host memory behind a far pointer made by far_pointer, or low memory.
    uint8_t *host(uint16_t segment, uint16_t offset);
    // Puts a command line at a linear address and points the page at it.
    void set_command_line(const std::string &text, uint32_t linear = 0x20000);
};

// Every test starts from the program's state as the image starts with it.
struct SetupTest : ::testing::Test {
    SimulatedBios bios;
    SetupTest();
};

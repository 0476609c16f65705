// A boot parameter page with its command line, a serial console that
// collects what the core prints, a processor model and an empty first MiB:
// the set-up of the tests of the firmware tables, the address randomisation,
// the paging-depth switch and (from a console not yet set up) the early
// console.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hw-models.h"
#include "kernel-image/core/boot-params.h"
#include "kernel-image/core/console.h"
#include "kernel-image/core/cpu-features.h"
#include "kernel-image/core/cpu-host.h"
#include "kernel-image/core/physical-memory-host.h"
#include "kernel-image/core/port-io.h"
#include "kernel-image/core/serial.h"

struct BootPageTest : ::testing::Test {
    HardwareModels hw;
    boot_params params{};
    std::string command_line;

    void SetUp() override {
        early_console = {};
        port_io = {};
        hw.install();
        setup_serial_port(0x3F8, 9600);
        hw.uart.transmitted.clear();
        boot_params_ptr = &params;
        host_cpu_reset();
        cpu_features = {};
        std::memset(host_low_memory, 0, sizeof(host_low_memory));
    }
    void TearDown() override {
        boot_params_ptr = nullptr;
        early_console = {};
        port_io = {};
    }
    void set_command_line(const std::string &line) {
        command_line = line;
        uint64_t address = (uint64_t)(uintptr_t)command_line.c_str();
        params.hdr.cmd_line_ptr = (uint32_t)address;
        params.ext_cmd_line_ptr = (uint32_t)(address >> 32);
    }
    // What the core printed, with the serial console's CR LF turned back into LF.
    std::string printed() const {
        std::string out;
        for (char c : hw.uart.transmitted)
            if (c != '\r') out += c;
        return out;
    }
};

inline uint64_t address_of(const void *p) { return (uint64_t)(uintptr_t)p; }

template <typename T>
inline void put(uint8_t *at, T value) {
    std::memcpy(at, &value, sizeof(value));
}

// Register models of the early console's hardware, reached through the
// port-I/O table: a 16550 UART at one base port and a CRT controller's
// cursor registers, and the i8254's counter 0. install() points the table at them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel-image/core/port-io.h"

struct Uart16550Model {
    uint16_t base = 0x3F8;
    uint8_t ier = 0, fcr = 0, lcr = 0, mcr = 0;
    uint8_t dll = 0, dlm = 0;
    bool transmitter_ready = true;  // false: LSR never reports an empty THR
    std::string transmitted;        // bytes written to THR
    uint32_t lsr_reads = 0;
    // Divisor as it was each time DLAB was cleared after being set.
    std::vector<uint32_t> divisors_programmed;
    bool dlab_was_set = false;

    uint32_t divisor() const { return dll | (uint32_t)dlm << 8; }
    bool owns(uint16_t port) const { return port >= base && port < base + 8; }
};

struct CrtcModel {
    uint16_t index_port = 0x3D4;
    uint8_t index = 0;
    uint8_t registers[32] = {};
    uint32_t cursor() const { return (uint32_t)registers[14] << 8 | registers[15]; }
};

// Counter 0 of an i8254 timer, as far as the read-back command goes: 0xC2 to
// port 0x43 latches the status and the count, then port 0x40 gives the
// status, the count's low byte and its high byte.
struct I8254Model {
    uint16_t count = 0;
    uint32_t null_count_latches = 0;  // latches whose status still has bit 6 (null count) set
    uint32_t latches = 0;             // read-back commands seen
    uint8_t latched[3] = {};
    uint32_t next = 3;  // index into latched; 3 = nothing latched (reads 0xff)
};

struct HardwareModels {
    Uart16550Model uart;
    CrtcModel crtc;
    I8254Model pit;
    uint32_t stray_accesses = 0;  // ports nobody models
    void install();               // fills port_io with this model's accessors
};

// The models the installed accessors drive.
extern HardwareModels *active_models;

#include "port-io.h"

port_io_table port_io;

// The default routines and install_default_port_io are in port-io-baremetal.cpp
// and port-io-host.cpp.

// The firmware entry path reaches core code (warnings, the timer fallback of
// the random source) without the decompressor's set-up, so an empty slot is
// filled here rather than called.
uint8_t io_read_byte(uint16_t port) {
    if (!port_io.read_byte) install_default_port_io();
    return port_io.read_byte(port);
}

void io_write_byte(uint8_t value, uint16_t port) {
    if (!port_io.write_byte) install_default_port_io();
    port_io.write_byte(value, port);
}

void io_write_word(uint16_t value, uint16_t port) {
    if (!port_io.write_word) install_default_port_io();
    port_io.write_word(value, port);
}

void cpu_relax(void) { __asm__ volatile("pause" ::: "memory"); }

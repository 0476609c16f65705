#include "kernel-image/core/port-io.h"

port_io_table port_io;

#if VB_TARGET_BAREMETAL
uint8_t port_read_byte(uint16_t port) {
    uint8_t value;
    __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void port_write_byte(uint8_t value, uint16_t port) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void port_write_word(uint16_t value, uint16_t port) { __asm__ volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }
#else
// A host process has no I/O ports: behave like an empty bus.
uint8_t port_read_byte(uint16_t) { return 0xff; }
void port_write_byte(uint8_t, uint16_t) {}
void port_write_word(uint16_t, uint16_t) {}
#endif

void install_default_port_io(void) {
    port_io.read_byte = port_read_byte;
    port_io.write_byte = port_write_byte;
    port_io.write_word = port_write_word;
}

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

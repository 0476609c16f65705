#include "port-io.h"

uint8_t port_read_byte(uint16_t port) {
    uint8_t value;
    __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void port_write_byte(uint8_t value, uint16_t port) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void port_write_word(uint16_t value, uint16_t port) { __asm__ volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

// In the routines' own file: the image reaches them PC-relative, with no
// relocation to fill.
void install_default_port_io(void) {
    port_io.read_byte = port_read_byte;
    port_io.write_byte = port_write_byte;
    port_io.write_word = port_write_word;
}

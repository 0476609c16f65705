#include "port-io.h"

// A host process has no I/O ports: behave like an empty bus.
uint8_t port_read_byte(uint16_t) { return 0xff; }
void port_write_byte(uint8_t, uint16_t) {}
void port_write_word(uint16_t, uint16_t) {}

// In the routines' own file: the image reaches them PC-relative, with no
// relocation to fill.
void install_default_port_io(void) {
    port_io.read_byte = port_read_byte;
    port_io.write_byte = port_write_byte;
    port_io.write_word = port_write_word;
}

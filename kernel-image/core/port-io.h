// The port-I/O table: every console, UART and timer access of the core goes
// through it, so that a TDX guest can swap port instructions for hypervisor
// calls. A position-independent image without relocations cannot hold static
// function pointers, so the table starts empty and is filled at run time.
#pragma once

#include <stdint.h>

struct port_io_table {
    uint8_t (*read_byte)(uint16_t port);
    void (*write_byte)(uint8_t value, uint16_t port);
    void (*write_word)(uint16_t value, uint16_t port);
};

extern port_io_table port_io;

// Default accessors: the processor's in/out instructions. Host builds have no
// ports: reads give 0xff and writes go nowhere (tests install their own).
uint8_t port_read_byte(uint16_t port);
void port_write_byte(uint8_t value, uint16_t port);
void port_write_word(uint16_t value, uint16_t port);

// Stores the three default accessors into the table.
void install_default_port_io(void);

// The accessors every caller uses. A slot still empty (firmware path, before
// anyone set the table up) gets the defaults first, so no path calls NULL.
uint8_t io_read_byte(uint16_t port);
void io_write_byte(uint8_t value, uint16_t port);
void io_write_word(uint16_t value, uint16_t port);

// One pause instruction: the polite spin-wait hint.
void cpu_relax(void);

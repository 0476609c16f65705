/*
 * Answers port I/O from register models in memory. install() selects one set of models and puts
 * the accessors into port_io; each access is then routed by port number to the UART, the CRT
 * controller or the timer, and a port that matches none is counted as stray. The accessors
 * dereference active_models, so install() must come before the first access and the models must
 * outlive the last one.
 */
#include "hw-models.h"

HardwareModels *active_models;

static uint8_t model_read(uint16_t port) {
    HardwareModels &m = *active_models;
    Uart16550Model &u = m.uart;
    if (u.owns(port)) {
        // Bit 7 of LCR switches the first two ports from data and interrupt enable to the
        // divisor's low and high byte.
        bool dlab = u.lcr & 0x80;
        switch (port - u.base) {
        case 0:
            return dlab ? u.dll : 0;
        case 1:
            return dlab ? u.dlm : u.ier;
        case 2:
            return 0xc1;
        case 3:
            return u.lcr;
        case 4:
            return u.mcr;
        case 5:
            u.lsr_reads++;
            // Bits 5 and 6 report an empty holding register and an idle transmitter; a sender that
            // polls sees neither while transmitter_ready is false.
            return u.transmitter_ready ? 0x60 : 0x00;
        default:
            return 0;
        }
    }
    // The mask keeps any index byte inside the 32 registers.
    if (port == m.crtc.index_port + 1) return m.crtc.registers[m.crtc.index & 31];
    if (port == 0x40) return m.pit.next < 3 ? m.pit.latched[m.pit.next++] : 0xff;
    m.stray_accesses++;
    return 0xff;
}

static void model_write(uint8_t value, uint16_t port) {
    HardwareModels &m = *active_models;
    Uart16550Model &u = m.uart;
    if (u.owns(port)) {
        bool dlab = u.lcr & 0x80;
        switch (port - u.base) {
        case 0:
            if (dlab)
                u.dll = value;
            else
                u.transmitted += (char)value;
            return;
        case 1:
            if (dlab)
                u.dlm = value;
            else
                u.ier = value;
            return;
        case 2:
            u.fcr = value;
            return;
        case 3:
            // Records the divisor once for each 1-to-0 change of the bit, so the previous state
            // must be read before the next line replaces it.
            if (u.dlab_was_set && !(value & 0x80)) u.divisors_programmed.push_back(u.divisor());
            u.dlab_was_set = value & 0x80;
            u.lcr = value;
            return;
        case 4:
            u.mcr = value;
            return;
        default:
            return;
        }
    }
    if (port == m.crtc.index_port) {
        m.crtc.index = value;
        return;
    }
    if (port == m.crtc.index_port + 1) {
        m.crtc.registers[m.crtc.index & 31] = value;
        return;
    }
    if (port == 0x43 && value == 0xc2) {
        I8254Model &pit = m.pit;
        // With null_count_latches at 2, the first two latches report a null count and the third
        // doesn't.
        bool null_count = pit.latches++ < pit.null_count_latches;
        pit.latched[0] = null_count ? 0x40 : 0x00;
        pit.latched[1] = (uint8_t)pit.count;
        pit.latched[2] = (uint8_t)(pit.count >> 8);
        pit.next = 0;
        return;
    }
    m.stray_accesses++;
}

static void model_write_word(uint16_t value, uint16_t port) {
    // The low byte goes first, so one word can select a CRT register and fill it: 0x120e to the
    // index port puts 0x12 into register 14.
    model_write((uint8_t)value, port);
    model_write((uint8_t)(value >> 8), port + 1);
}

void HardwareModels::install() {
    active_models = this;
    port_io.read_byte = model_read;
    port_io.write_byte = model_write;
    port_io.write_word = model_write_word;
}

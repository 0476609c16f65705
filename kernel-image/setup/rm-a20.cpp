// The A20 gate: tried through the BIOS, the keyboard controller and the
// fast gate at port 0x92, each followed by a probe of the wrap at 1 MiB.
#include "rm-setup.h"

namespace {

constexpr uint32_t MAX_ROUNDS = 255;

bool a20_probe(uint32_t attempts) {
    uint32_t saved = rm_far_read32(0x0000, 0x0200);
    uint32_t value = saved;
    bool open = false;
    while (attempts--) {
        rm_far_write32(0x0000, 0x0200, ++value);
        rm_io_delay();
        if (rm_far_read32(0xffff, 0x0210) != value) {
            open = true;
            break;
        }
    }
    rm_far_write32(0x0000, 0x0200, saved);
    return open;
}

void enable_a20_bios(void) {
    rm_regs in;
    rm_regs_clear(&in);
    in.eax = 0x2401;
    rm_bios_call(0x15, &in, nullptr);
}

void enable_a20_kbc(void) {
    rm_kbc_drain();
    rm_port_io.outb(0xd1, 0x64);
    rm_kbc_drain();
    rm_port_io.outb(0xdf, 0x60);
    rm_kbc_drain();
    rm_port_io.outb(0xff, 0x64);  // null command, some controllers need it
    rm_kbc_drain();
}

void enable_a20_fast(void) {
    uint8_t port_a = rm_port_io.inb(0x92);
    port_a = (uint8_t)((port_a | 0x02) & ~0x01);
    rm_port_io.outb(port_a, 0x92);
}

}  // namespace

int rm_kbc_drain(void) {
    int ffs = 32;
    for (uint32_t loops = 100000; loops; loops--) {
        rm_io_delay();
        uint8_t status = rm_port_io.inb(0x64);
        if (status == 0xff) {
            // Nothing answers at the port: give up after a few reads.
            if (!--ffs) return -1;
        }
        if (status & 1) {
            rm_io_delay();
            (void)rm_port_io.inb(0x60);
        } else if (!(status & 2)) {
            return 0;
        }
    }
    return -1;
}

int rm_a20_enable(void) {
    for (uint32_t round = 0; round < MAX_ROUNDS; round++) {
        if (a20_probe(32)) return 0;
        enable_a20_bios();
        if (a20_probe(32)) return 0;
        bool controller = rm_kbc_drain() == 0;
        if (a20_probe(32)) return 0;
        if (controller) {
            enable_a20_kbc();
            if (a20_probe(0x200000)) return 0;
        }
        enable_a20_fast();
        if (a20_probe(0x200000)) return 0;
    }
    return -1;
}

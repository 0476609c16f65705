#include "simulated-bios.h"

#include <cstring>

constexpr uint16_t BUFFER_SEGMENT_BASE = 0xf000;

SimulatedBios::SimulatedBios() {
    rm_host = this;
    rm_install_port_io();
    interrupts[0x10] = [this](rm_regs &r) {
        if ((r.eax >> 8 & 0xff) == 0x0e) teletype += (char)r.eax;
    };
}

void SimulatedBios::bios_call(uint8_t number, rm_regs *regs) {
    calls.push_back({number, regs->eax});
    auto it = interrupts.find(number);
    if (it != interrupts.end()) it->second(*regs);
}

uint32_t SimulatedBios::linear(const void *p) {
    // A registered buffer maps to its first segment, so buffer 2 is at 0xf002 * 16 = 0xf0020. Any
    // other pointer is returned as its own value, cut to 32 bits.
    for (size_t i = 0; i < buffers.size(); i++)
        if (buffers[i] == p) return (uint32_t)(BUFFER_SEGMENT_BASE + i) * 16;
    return (uint32_t)(uintptr_t)p;
}

void SimulatedBios::far_pointer(const void *p, uint16_t *segment, uint16_t *offset) {
    buffers.push_back((const uint8_t *)p);
    *segment = (uint16_t)(BUFFER_SEGMENT_BASE + buffers.size() - 1);
    *offset = 0;
}

uint8_t *SimulatedBios::host(uint16_t segment, uint16_t offset) {
    if (segment >= BUFFER_SEGMENT_BASE && segment - BUFFER_SEGMENT_BASE < (int)buffers.size())
        return const_cast<uint8_t *>(buffers[segment - BUFFER_SEGMENT_BASE]) + offset;
    // FFFF:0010 is 0x100000. With the gate closed, bit 20 is dropped and the access wraps to
    // address 0.
    uint32_t linear = (uint32_t)segment * 16 + offset;
    if (!a20_open) linear &= 0xfffff;
    return memory.data() + linear;
}

uint32_t SimulatedBios::far_read(uint16_t segment, uint16_t offset, int bytes) {
    uint32_t value = 0;
    memcpy(&value, host(segment, offset), bytes);
    return value;
}

void SimulatedBios::far_write(uint16_t segment, uint16_t offset, uint32_t value, int bytes) {
    memcpy(host(segment, offset), &value, bytes);
}

rm_cpuid_result SimulatedBios::cpuid(uint32_t leaf, uint32_t) {
    auto it = cpuid_leaves.find(leaf);
    return it == cpuid_leaves.end() ? rm_cpuid_result{} : it->second;
}

uint8_t SimulatedBios::inb(uint16_t port) {
    if (port == 0x3da || port == 0x3ba) attribute.data_phase = false;
    if (port == 0x3c1) return attribute.registers[attribute.index & 0x1f];
    auto it = port_values.find(port);
    if (it != port_values.end()) return it->second;
    if (port == 0x3fd || port == 0x2fd) return 0x20;  // transmitter empty
    return 0;
}

void SimulatedBios::outb(uint8_t value, uint16_t port) {
    if (port != 0x80) port_writes.push_back({port, value});
    if (rm_console_port && port == rm_console_port) serial += (char)value;
    if (port == 0x3c0) {
        if (attribute.data_phase)
            attribute.registers[attribute.index & 0x1f] = value;
        else
            attribute.index = value;
        attribute.data_phase = !attribute.data_phase;
    }
    if (on_outb) on_outb(value, port);
}

void SimulatedBios::set_command_line(const std::string &text, uint32_t linear) {
    memcpy(memory.data() + linear, text.c_str(), text.size() + 1);
    rm_boot_params.hdr.cmd_line_ptr = linear;
}

SetupTest::SetupTest() {
    // The program's state is global and outlives a test, so it is cleared before each one.
    memset(&rm_boot_params, 0, sizeof(rm_boot_params));
    rm_console_port = 0;
    rm_heap = {};
    rm_video = {};
}

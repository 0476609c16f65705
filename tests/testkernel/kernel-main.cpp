// The test kernel after the switch to its own tables: running at its
// virtual address, it installs its own descriptor tables, prints its report
// on COM1 and leaves QEMU through the isa-debug-exit port.
#include <stddef.h>
#include <stdint.h>

#include "tests/testkernel/paging.h"
#include "tests/testkernel/report.h"
#include "tests/testkernel/tpm-crb.h"

extern "C" {
extern uint8_t kernel_start[];
extern uint8_t kernel_bss_start[];
extern uint8_t kernel_bss_end[];
extern const uint64_t reloc64_probe;
extern const uint8_t reloc32_probe[];
extern const uint8_t exception_stubs[];
[[noreturn]] void testkernel_main(uint64_t boot_params);
[[noreturn]] void testkernel_exception(const uint64_t *frame);
}

namespace {

constexpr uint16_t COM1 = 0x3f8;
// isa-debug-exit: QEMU exits with (value << 1) | 1.
constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;
constexpr uint8_t EXIT_REPORT_DONE = 0x10;  // status 33
constexpr uint8_t EXIT_FAILURE = 0x11;      // status 35

constexpr uint16_t CODE_SELECTOR = 0x08, DATA_SELECTOR = 0x10;

void outb(uint16_t port, uint8_t value) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
uint8_t inb(uint16_t port) {
    uint8_t value;
    __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void serial_setup() {
    outb(COM1 + 1, 0x00);  // no interrupts
    outb(COM1 + 3, 0x80);  // divisor latch
    outb(COM1 + 0, 0x01);  // 115200 baud
    outb(COM1 + 1, 0x00);
    outb(COM1 + 3, 0x03);  // 8N1
    outb(COM1 + 2, 0x00);  // no FIFO
    outb(COM1 + 4, 0x03);  // DTR, RTS
}

void serial_byte(char c) {
    for (uint32_t spins = 0; spins < 100000; spins++)
        if (inb(COM1 + 5) & 0x20) break;
    outb(COM1, (uint8_t)c);
}

void serial_write(void *, const char *text, size_t length) {
    for (size_t i = 0; i < length; i++) {
        if (text[i] == '\n') serial_byte('\r');
        serial_byte(text[i]);
    }
}

void serial_text(const char *text) {
    size_t n = 0;
    while (text[n]) n++;
    serial_write(nullptr, text, n);
}

void serial_hex(uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    char text[18] = {'0', 'x'};
    for (int i = 0; i < 16; i++) text[2 + i] = digits[(value >> (60 - 4 * i)) & 0xf];
    serial_write(nullptr, text, sizeof(text));
}

[[noreturn]] void leave(uint8_t value) {
    outb(DEBUG_EXIT_PORT, value);
    for (;;) __asm__ volatile("cli; hlt");
}

// Every read of physical memory goes through here: the tables the kernel
// was entered with may cover only what its loader touched, so the range is
// mapped first.
const void *map_physical(void *, uint64_t address, uint64_t length) {
    if (!paging_identity_map(&kernel_paging, address, length ? length : 1)) return nullptr;
    return reinterpret_cast<const void *>(address);
}

struct __attribute__((packed)) descriptor_pointer {
    uint16_t limit;
    uint64_t base;
};

struct idt_gate {
    uint16_t offset_low;
    uint16_t selector;
    uint8_t ist;
    uint8_t type;
    uint16_t offset_mid;
    uint32_t offset_high;
    uint32_t reserved;
};

alignas(16) uint64_t gdt[3] = {0, 0x00af9a000000ffffull, 0x00cf92000000ffffull};
alignas(16) idt_gate idt[32];

void load_descriptor_tables() {
    descriptor_pointer gdt_pointer = {sizeof(gdt) - 1, (uint64_t)gdt};
    __asm__ volatile("lgdt %0\n\t"
                     "movw %w1, %%ax\n\t"
                     "movw %%ax, %%ds\n\t"
                     "movw %%ax, %%es\n\t"
                     "movw %%ax, %%ss\n\t"
                     "xorl %%eax, %%eax\n\t"
                     "movw %%ax, %%fs\n\t"
                     "movw %%ax, %%gs\n\t"
                     "pushq %2\n\t"
                     "leaq 1f(%%rip), %%rax\n\t"
                     "pushq %%rax\n\t"
                     "lretq\n"
                     "1:"
                     :
                     : "m"(gdt_pointer), "r"((uint32_t)DATA_SELECTOR), "i"((uint64_t)CODE_SELECTOR)
                     : "rax", "memory");

    for (uint32_t vector = 0; vector < 32; vector++) {
        uint64_t handler = (uint64_t)(exception_stubs + vector * 16);
        idt[vector] = {
            (uint16_t)handler, CODE_SELECTOR, 0, 0x8e, (uint16_t)(handler >> 16), (uint32_t)(handler >> 32), 0};
    }
    descriptor_pointer idt_pointer = {sizeof(idt) - 1, (uint64_t)idt};
    __asm__ volatile("lidt %0" : : "m"(idt_pointer) : "memory");
}

void clear_bss() {
    for (uint8_t *p = kernel_bss_start; p < kernel_bss_end; p++) *(volatile uint8_t *)p = 0;
}

}  // namespace

extern "C" void testkernel_main(uint64_t boot_params) {
    clear_bss();
    load_descriptor_tables();
    serial_setup();

    uint64_t cr4;
    __asm__ volatile("mov %%cr4, %0" : "=r"(cr4));
    uint32_t reloc32;
    __builtin_memcpy(&reloc32, reloc32_probe + 3, 4);  // movq $imm32, %rax: 48 c7 c0 imm32

    kernel_self self = {};
    self.phys_base = kernel_paging.kernel_phys;
    self.va_base = (uint64_t)kernel_start;
    self.reloc64_value = reloc64_probe;
    self.reloc32_value = reloc32;
    self.la57 = (cr4 >> 12) & 1;
    self.boot_params = boot_params;
    physical_reader memory = {map_physical, nullptr};
    // The boot tests compare PCR 9 with the entry stub's measurements.
    const char *failure = nullptr;
    tpm_read_result pcr9 = tpm_crb_read_pcr_sha256(memory, 9, self.pcr9_sha256, &failure);
    self.pcr9_state = pcr9 == TPM_READ ? 1 : pcr9 == TPM_FAILED ? 2 : 0;
    self.pcr9_failure = failure;
    // The whole first half of the bank, against which the boot tests replay
    // the measurement log table.
    self.pcrs_read = pcr9 == TPM_READ;
    for (uint32_t pcr = 0; pcr < 16 && self.pcrs_read; pcr++)
        self.pcrs_read = tpm_crb_read_pcr_sha256(memory, pcr, self.pcr_sha256[pcr], &failure) == TPM_READ;
    report_sink sink = {serial_write, nullptr};
    write_report(self, memory, sink);
    leave(EXIT_REPORT_DONE);
}

extern "C" void testkernel_exception(const uint64_t *frame) {
    serial_text("\ntestkernel: exception vector=");
    serial_hex(frame[0]);
    serial_text(" error=");
    serial_hex(frame[1]);
    serial_text(" rip=");
    serial_hex(frame[2]);
    uint64_t cr2;
    __asm__ volatile("mov %%cr2, %0" : "=r"(cr2));
    serial_text(" cr2=");
    serial_hex(cr2);
    serial_text("\n");
    leave(EXIT_FAILURE);
}

#include "early-exceptions.h"

#include "cc/sev.h"
#include "console.h"
#include "cpu-tables.h"
#include "cpu.h"
#include "identity-map.h"
#include "image-layout.h"
#include "page-size.h"
#include "paging-switch.h"

namespace {

constexpr uint16_t CODE_SELECTOR_64 = 0x10;
constexpr uint8_t TRAP_GATE_64 = 0x8f;  // present, privilege 0, 64-bit trap gate
constexpr uint32_t VECTOR_NMI = 2, VECTOR_PAGE_FAULT = 14, VECTOR_VC = 29;
constexpr uint64_t FAULT_PROTECTION = 1, FAULT_USER = 4, FAULT_RESERVED_BIT = 8;

struct idt_gate {
    uint16_t handler_low;
    uint16_t selector;
    uint8_t ist;
    uint8_t type;
    uint16_t handler_mid;
    uint32_t handler_high;
    uint32_t reserved;
};
static_assert(sizeof(idt_gate) == 16);

// Initialised data: the 64-bit head installs it before the image's
// zero-initialised data exists, and the gates it does not set must read as
// not present.
alignas(16) __attribute__((section(".data.boot_idt"))) idt_gate boot_idt[32] = {};

void set_gate(uint32_t vector, uint64_t handler) {
    boot_idt[vector] = {(uint16_t)handler,         CODE_SELECTOR_64,          0, TRAP_GATE_64,
                        (uint16_t)(handler >> 16), (uint32_t)(handler >> 32), 0};
}

void load_boot_idt(void) { cpu_load_idt((uint64_t)(uintptr_t)boot_idt, sizeof(boot_idt) - 1); }

// True when the tables in use (CR3) translate `address`.
bool translation_present(uint64_t address) {
    auto next = [](uint64_t entry) { return (uint64_t *)(uintptr_t)(entry & physical_address_mask & ~0xfffull); };
    uint64_t *table = next(cpu_read_cr3());
    uint64_t entry = table[(address >> paging_geometry.top_shift) % 512];
    if (paging_geometry.five_level) {
        if (!(entry & PTE_PRESENT)) return false;
        entry = next(entry)[(address >> 39) % 512];
    }
    for (uint32_t shift = 30; shift >= 12; shift -= 9) {
        if (!(entry & PTE_PRESENT)) return false;
        if (shift != 30 && (entry & PTE_LARGE)) return true;
        entry = next(entry)[(address >> shift) % 512];
    }
    return entry & PTE_PRESENT;
}

}  // namespace

uint32_t spurious_nmi_count;

void install_early_idt(void) {
    set_gate(VECTOR_VC, (uint64_t)(uintptr_t)vc_entry_stub_early);
    load_boot_idt();
}

void install_main_idt(void) {
    set_gate(VECTOR_PAGE_FAULT, (uint64_t)(uintptr_t)page_fault_entry_stub);
    set_gate(VECTOR_NMI, (uint64_t)(uintptr_t)nmi_entry_stub);
    set_gate(VECTOR_VC, (sev_status & 2) ? (uint64_t)(uintptr_t)vc_entry_stub_main : 0);
    load_boot_idt();
}

void drop_boot_exception_handling(void) {
    release_boot_ghcb();
    cpu_load_idt(0, 0);
}

void report_page_fault_and_stop(const char *message, uint64_t error_code, uint64_t address, uint64_t rip) {
    console_write_string(message);
    console_write_string("\nError Code: ");
    console_write_hex(error_code);
    console_write_string("\nCR2: 0x");
    console_write_hex(address);
    console_write_string("\nRIP relative to _head: 0x");
    console_write_hex(rip - image_start());
    console_write_string("\n");
    report_fatal_error("Stopping.\n");
}

void handle_boot_page_fault(exception_frame *frame, uint64_t error_code) {
    uint64_t fault_address = cpu_read_cr2();
    uint64_t address = fault_address & ~(PAGE_2M - 1);
    if (error_code & (FAULT_PROTECTION | FAULT_USER | FAULT_RESERVED_BIT))
        report_page_fault_and_stop("Unexpected page-fault:", error_code, address, frame->rip);
    if (is_boot_ghcb_page(fault_address))
        report_page_fault_and_stop("Page-fault on GHCB page:", error_code, address, frame->rip);
    if (kernel_ident_mapping_init(&identity_mapping, identity_mapping.top, address, address + PAGE_2M))
        report_fatal_error("Error: kernel_ident_mapping_init() failed\n");
    // Returning would fault again for ever when the mapping did not reach
    // the tables in use: a 4 KiB page unmapped inside a split 2 MiB range
    // stays unmapped (only empty slots are filled), and before the identity
    // map is loaded a fault in memory the loader left unmapped is mapped
    // into tables the processor does not use yet.
    if (!translation_present(fault_address))
        report_page_fault_and_stop("Unexpected page-fault:", error_code, address, frame->rip);
}

void count_spurious_nmi(exception_frame *frame, uint64_t error_code) { spurious_nmi_count++; }

void report_spurious_nmis(void) {
    if (!spurious_nmi_count) return;
    console_write_string("Spurious early NMIs ignored: ");
    console_write_number(spurious_nmi_count, 10, 1);
    console_write_string("\n");
}

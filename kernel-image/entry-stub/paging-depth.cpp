#include "paging-depth.h"

#include "code-protect.h"
#include "core/cc/sev.h"
#include "core/cpu.h"
#include "core/mem.h"
#include "core/page-size.h"
#include "core/paging-switch.h"
#include "core/physical-memory.h"
#include "efi-options.h"
#include "firmware-call.h"
#include "page-alloc.h"

uint64_t trampoline_page;

// The trampoline's segments: selector 0x08 a 32-bit and 0x10 a 64-bit code
// segment, both with the accessed bit already set, so that loading them never
// writes to the table (it may lie in read-only memory, and above 4 GiB: the
// trampoline loads no descriptor while paging is off).
static const uint64_t trampoline_gdt[3] = {0, 0x00cf9b000000ffffull, 0x00af9b000000ffffull};

constexpr uint8_t NOP_FILL = 0x90;
constexpr uint32_t CPUID_LEAF7_ECX_LA57 = 1u << 16;

static bool processor_has_la57(void) {
    cpuid_regs r;
    cpu_cpuid(0, 0, &r);
    if (r.eax < 7) return false;
    cpu_cpuid(7, 0, &r);
    return r.ecx & CPUID_LEAF7_ECX_LA57;
}

EFI_STATUS efi_setup_5level_paging(void) {
    if (!firmware_is_native || !processor_has_la57()) return EFI_SUCCESS;
    uint64_t address = 0;
    EFI_STATUS status = alloc_pages_under(2 * PAGE_SIZE, &address, 0xffffffffull);
    if (status != EFI_SUCCESS) return status;
    trampoline_page = address;
    kernel_memset(physical_bytes(address), NOP_FILL, PAGE_SIZE);
    install_paging_trampoline(address);
    unprotect_code_range(address, PAGE_SIZE);
    return EFI_SUCCESS;
}

static uint64_t table_address(uint64_t entry) {
    return entry & physical_address_mask & ~encryption_mask & ~PAGE_OFFSET_MASK;
}

void toggle_paging_depth(void) {
    bool five_level_active = cpu_read_cr4() & CR4_LA57;
    if (five_level_active != opt_no5lvl || !trampoline_page) return;

    uint64_t root = table_address(cpu_read_cr3());
    uint64_t spare = trampoline_page + PAGE_SIZE;
    uint64_t table;
    if (!five_level_active) {
        // The firmware's 4-level hierarchy becomes the first 256 TiB.
        uint64_t *top = (uint64_t *)physical_bytes(spare);
        kernel_memset(top, 0, PAGE_SIZE);
        top[0] = root | TOP_LEVEL_ENTRY_FLAGS;
        table = spare;
    } else {
        // Entry 0's fourth-level table, moved below 4 GiB when it lies above:
        // the trampoline loads it into CR3 from 32-bit code.
        table = table_address(*(const uint64_t *)physical_bytes(root));
        if (table > 0xffffffffull) {
            kernel_memcpy(physical_bytes(spare), physical_bytes(table), PAGE_SIZE);
            table = spare;
        }
    }
    cpu_load_gdt((uint64_t)(uintptr_t)trampoline_gdt, sizeof(trampoline_gdt) - 1);
    run_paging_trampoline(trampoline_page, table);
}

// The main flow of the real-mode setup program, from the entry to the jump
// into the 32-bit startup head.
#include "rm-setup.h"

boot_params rm_boot_params;

const setup_header &rm_loaded_header(void) {
    return *(const setup_header *)(uintptr_t)(rm_segment_base() + SETUP_HEADER_OFFSET);
}

void rm_halt_with(const char *message) {
    rm_console_puts(message);
    rm_halt_forever();
}

// Loaders of the old command-line protocol leave a magic and an offset at
// 0x20 of the setup segment.
static void old_command_line(void) {
    setup_header &hdr = rm_boot_params.hdr;
    const uint8_t *segment = (const uint8_t *)(uintptr_t)rm_segment_base();
    uint16_t magic, offset;
    rm_memcpy(&magic, segment + 0x20, 2);
    rm_memcpy(&offset, segment + 0x22, 2);
    if (hdr.cmd_line_ptr || magic != 0xa33f) return;
    uint32_t in_segment = offset < hdr.setup_move_size ? rm_data_segment() : 0x9000;
    hdr.cmd_line_ptr = in_segment * 16 + offset;
}

static void heap_setup(void) {
    rm_heap.start = rm_heap.next = rm_heap.end = rm_bss_end();
    if (rm_boot_params.hdr.loadflags & LOADFLAGS_CAN_USE_HEAP) {
        uintptr_t end = rm_heap_end_from(rm_boot_params.hdr.heap_end_ptr, rm_stack_pointer());
        if (end > rm_heap.start) rm_heap.end = end;
    } else {
        rm_console_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
    }
}

void rm_leave_real_mode(void) {
    const setup_header &hdr = rm_boot_params.hdr;
    if (hdr.realmode_swtch) {
        rm_call_realmode_swtch(hdr.realmode_swtch);
        // The hook is the loader's code and may return with interrupts on;
        // nothing from here to the kernel may take one.
        rm_disable_interrupts();
    } else {
        rm_disable_interrupts();
        rm_port_io.outb(0x80, 0x70);  // NMI off
        rm_io_delay();
    }
    if (rm_a20_enable()) rm_halt_with("A20 gate not responding, unable to boot...\n");

    // Coprocessor reset; every PIC input masked but the cascade.
    rm_port_io.outb(0, 0xf0);
    rm_io_delay();
    rm_port_io.outb(0, 0xf1);
    rm_io_delay();
    rm_port_io.outb(0xff, 0xa1);
    rm_io_delay();
    rm_port_io.outb(0xfb, 0x21);
    rm_io_delay();

    // Flat 4 GiB code and data and a TSS the processor needs for LTR.
    static const uint64_t gdt[5]
        __attribute__((aligned(16))) = {0, 0, 0x00cf9b000000ffffull, 0x00cf93000000ffffull, 0x0000890010000067ull};
    rm_load_descriptor_tables(sizeof(gdt) - 1, rm_linear(gdt));
    rm_pm_jump(hdr.code32_start, rm_linear(&rm_boot_params));
}

extern "C" void rm_setup_main(void) {
    rm_install_port_io();
    rm_memcpy(&rm_boot_params.hdr, &rm_loaded_header(), sizeof(setup_header));
    old_command_line();
    rm_serial_console_from_options();
    if (rm_flag_present("debug")) rm_console_puts("early console in setup code\n");
    heap_setup();

    int32_t level;
    if (rm_cpu_validate(&level)) rm_halt_with("Unable to boot - please use a kernel appropriate for your CPU.\n");

    rm_regs regs;
    rm_regs_clear(&regs);
    regs.eax = 0xec00;
    regs.ebx = 2;  // the operating system runs in long mode
    rm_bios_call(0x15, &regs, nullptr);

    rm_memory_probe();
    rm_keyboard_setup();
    if (level > 5) rm_ist_probe();
    rm_disk_ext_probe();
    rm_video_setup();
    rm_leave_real_mode();
}

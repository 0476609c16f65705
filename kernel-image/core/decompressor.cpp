#include "decompressor.h"

#include "acpi.h"
#include "cc/accept-memory.h"
#include "cc/sev.h"
#include "cc/tdx.h"
#include "cmdline.h"
#include "console.h"
#include "early-exceptions.h"
#include "heap.h"
#include "image-layout.h"
#include "kaslr.h"
#include "port-io.h"
#include "serial.h"
#include "setup-data.h"
#include "unpack.h"

namespace {

constexpr uint64_t SEV_ES_ACTIVE = 0x2;

// `alignment` must be a power of two: 0x1234567 rounded to 0x200000 gives 0x1400000.
uint64_t round_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

// The decoder's error callback: on this path every failure is fatal.
void stop_on_decode_failure(const char *message) { report_fatal_error(message); }

}  // namespace

void check_kernel_destination(uint64_t output, uint64_t virt, uint64_t needed, uint64_t image_address) {
    if (output & (DESTINATION_ALIGNMENT - 1))
        report_fatal_error("Destination physical address inappropriately aligned");
    if (virt & (DESTINATION_ALIGNMENT - 1)) report_fatal_error("Destination virtual address inappropriately aligned");
    if (image_address >= HIGHEST_IMAGE_ADDRESS) report_fatal_error("Destination address too large");
    // An exact fit passes: at virt 0x1000000, `needed` may be at most 0x3f000000.
    if (virt + needed > KERNEL_MAPPING_AREA)
        report_fatal_error("Destination virtual address is beyond the kernel mapping area");
}

uint64_t decompressor_main(boot_params *params, uint64_t output) {
    // Set again by the address randomisation when it runs.
    params->hdr.loadflags &= ~LOADFLAGS_KASLR;
    boot_params_ptr = params;
    uint64_t virt = DEFAULT_VIRTUAL_BASE;

    // The later of the two words wins.
    if (find_option_flag("mem_encrypt=on") > find_option_flag("mem_encrypt=off"))
        params->hdr.xloadflags |= XLF_MEM_ENCRYPTION;

    if (params->sentinel) sanitise_boot_params(params);

    const screen_info &screen = params->screen_info;
    console_select_video(screen.orig_video_mode, screen.orig_video_cols, screen.orig_video_lines);
    install_default_port_io();
    detect_tdx_and_switch_port_io();
    // An SEV-ES guest would take a #VC on every video register access.
    if (sev_status & SEV_ES_ACTIVE) console_select_video(screen.orig_video_mode, 0, 0);
    setup_early_console_from_options();
    // The first point with a console: a chain that would loop or run off
    // ends here for every later walk and for the kernel.
    if (const char *cut = cut_faulty_setup_data(params)) report_warning(cut);

    params->acpi_rsdp_addr = locate_rsdp();
    boot_heap_setup();

    uint64_t unpacked = carried_unpacked_length(), span = carried_kernel_span();
    uint64_t needed = round_up(unpacked > span ? unpacked : span, DESTINATION_ALIGNMENT);
    pick_kernel_addresses(carried_payload_address(), &output, needed, &virt);
    check_kernel_destination(output, virt, needed, image_heap_address());

    if (find_unaccepted_memory_table()) accept_pending_range(output, needed);
    int64_t entry_offset = unpack_kernel_image(output, virt, stop_on_decode_failure);

    drop_boot_exception_handling();
    report_spurious_nmis();
    return output + (uint64_t)entry_offset;
}

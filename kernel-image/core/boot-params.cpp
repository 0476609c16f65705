#include "boot-params.h"

#include "mem.h"

boot_params *boot_params_ptr;

struct preserved_range {
    uint16_t offset, length;
};

// The fields that survive sanitising, in the order they are copied.
static const preserved_range preserved_ranges[] = {
    {0x000, 0x40},   // screen_info
    {0x040, 0x14},   // apm_bios_info
    {0x058, 8},      // tboot_addr
    {0x060, 0x10},   // ist_info
    {0x080, 0x10},   // hd0_info
    {0x090, 0x10},   // hd1_info
    {0x0a0, 0x10},   // sys_desc_table
    {0x0b0, 0x10},   // olpc_ofw_header
    {0x1c0, 0x20},   // efi_info
    {0x1e0, 4},      // alt_mem_k
    {0x1e4, 4},      // scratch
    {0x1e8, 1},      // e820_entries
    {0x1e9, 1},      // eddbuf_entries
    {0x1ea, 1},      // edd_mbr_sig_buf_entries
    {0x290, 0x40},   // edd_mbr_sig_buffer
    {0x1ec, 1},      // secure_boot
    {0x1f1, 0x7b},   // hdr
    {0x2d0, 0xa00},  // e820_table
    {0xd00, 0x1ec},  // eddbuf
    {0x13c, 4},      // cc_blob_address
};

// Zero-initialised data: the copy is assembled here, then written back.
static uint8_t sanitise_scratch_page[sizeof(boot_params)] __attribute__((aligned(4096)));

void sanitise_boot_params(boot_params *params) {
    if (params->sentinel == 0) return;
    const uint8_t *page = (const uint8_t *)params;
    kernel_memset(sanitise_scratch_page, 0, sizeof(sanitise_scratch_page));
    for (const preserved_range &range : preserved_ranges)
        kernel_memcpy(sanitise_scratch_page + range.offset, page + range.offset, range.length);
    kernel_memcpy(params, sanitise_scratch_page, sizeof(boot_params));
}

// Start of a kernel image through the boot protocol's 64-bit handover entry,
// for kernel images without a usable PE entry. The stub builds the boot
// parameter page itself.
#pragma once

#include "boot/iovec.h"
#include "efi/efi.h"

// The boot-protocol header at offset 0x1F1 of the kernel image.
struct setup_header {
    uint8_t setup_sects;
    uint16_t root_flags;
    uint32_t syssize;
    uint16_t ram_size;
    uint16_t vid_mode;
    uint16_t root_dev;
    uint16_t boot_flag;
    uint8_t jump[2];  // the second byte gives the header's length
    uint32_t header;
    uint16_t version;
    uint32_t realmode_swtch;
    uint16_t start_sys_seg;
    uint16_t kernel_version;
    uint8_t type_of_loader;
    uint8_t loadflags;
    uint16_t setup_move_size;
    uint32_t code32_start;
    uint32_t ramdisk_image;
    uint32_t ramdisk_size;
    uint32_t bootsect_kludge;
    uint16_t heap_end_ptr;
    uint8_t ext_loader_ver;
    uint8_t ext_loader_type;
    uint32_t cmd_line_ptr;
    uint32_t initrd_addr_max;
    uint32_t kernel_alignment;
    uint8_t relocatable_kernel;
    uint8_t min_alignment;
    uint16_t xloadflags;
    uint32_t cmdline_size;
    uint32_t hardware_subarch;
    uint64_t hardware_subarch_data;
    uint32_t payload_offset;
    uint32_t payload_length;
    uint64_t setup_data;
    uint64_t pref_address;
    uint32_t init_size;
    uint32_t handover_offset;
    uint32_t kernel_info_offset;
} __attribute__((packed));

#define SETUP_HEADER_OFFSET 0x1F1u

// The 4 KiB boot parameter page; only what the stub fills is named.
struct boot_params {
    uint8_t reserved0[0x0C0];
    uint32_t ext_ramdisk_image;
    uint32_t ext_ramdisk_size;
    uint32_t ext_cmd_line_ptr;
    uint8_t reserved1[SETUP_HEADER_OFFSET - 0x0CC];
    setup_header hdr;
    uint8_t reserved2[4096 - SETUP_HEADER_OFFSET - sizeof(setup_header)];
} __attribute__((packed));

static_assert(sizeof(setup_header) == 0x26C - SETUP_HEADER_OFFSET);
static_assert(sizeof(boot_params) == 4096);
static_assert(__builtin_offsetof(boot_params, hdr) + __builtin_offsetof(setup_header, handover_offset) == 0x264);
static_assert(__builtin_offsetof(boot_params, hdr) + __builtin_offsetof(setup_header, cmdline_size) == 0x238);

#define SETUP_MAGIC 0x53726448u  // "HdrS"
#define BOOT_FLAG_MAGIC 0xAA55u
#define XLF_CAN_BE_LOADED_ABOVE_4G (1u << 1)
#define XLF_EFI_HANDOVER_64 (1u << 3)
// Highest address of a command line for a kernel that cannot take one above 4 GiB.
#define CMDLINE_PTR_MAX 0xA0000u
#define TYPE_OF_LOADER_UNDEFINED 0xFFu

// The 64-bit handover entry, called in the platform's standard convention.
typedef void(EFI_SYSV_ABI *handover_entry_t)(EFI_HANDLE parent, EFI_SYSTEM_TABLE *system_table, boot_params *params);

// How the stub jumps to the entry at `entry`. Host tests replace it to look at
// the boot parameter page instead of jumping.
typedef void (*handover_call_t)(uintptr_t entry, EFI_HANDLE parent, EFI_SYSTEM_TABLE *system_table,
                                boot_params *params);
extern handover_call_t handover_call;

// Checks the setup header, places kernel, initrd and command line where the
// kernel can reach them, builds the boot parameter page and calls the entry.
// Returns only on failure (EFI_LOAD_ERROR when the entry came back).
EFI_STATUS orvix_exec_efi_handover(EFI_HANDLE parent, const CHAR16 *cmdline, const iovec *kernel, const iovec *initrd,
                                   size_t kernel_size_in_memory);

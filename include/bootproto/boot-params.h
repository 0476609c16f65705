// The x86 boot protocol's boot parameter page ("zero page") and the setup
// header inside it, at the offsets the protocol fixes: one layout for the
// unified image stub (which builds a page on its handover path) and for the
// kernel image (which fills, reads and hands on the page).
//
// Only what this system touches has a name; the rest is padding. Extend by
// splitting a padding array, keeping every static_assert true.
#pragma once

#include <stdint.h>

// Where the setup header lies in the kernel image and in the page.
constexpr uint32_t SETUP_HEADER_OFFSET = 0x1F1;
constexpr uint32_t SETUP_MAGIC = 0x53726448;  // "HdrS"
constexpr uint16_t BOOT_FLAG_MAGIC = 0xAA55;
// loadflags bits (setup header 0x211). The real-mode setup's entry and the
// setup header are assembly and spell the values they need out, naming this
// header as their owner.
constexpr uint8_t LOADFLAGS_LOADED_HIGH = 1u << 0;    // protected-mode code at 0x100000
constexpr uint8_t LOADFLAGS_KASLR = 1u << 1;          // the kernel image randomised its address
constexpr uint8_t LOADFLAGS_QUIET = 1u << 5;          // no early messages
constexpr uint8_t LOADFLAGS_KEEP_SEGMENTS = 1u << 6;  // do not reload the segment registers
constexpr uint8_t LOADFLAGS_CAN_USE_HEAP = 1u << 7;   // heap_end_ptr is valid
// xloadflags bits (setup header 0x236).
constexpr uint16_t XLF_KERNEL_64 = 1u << 0;  // 64-bit entry at +0x200
constexpr uint16_t XLF_CAN_BE_LOADED_ABOVE_4G = 1u << 1;
constexpr uint16_t XLF_EFI_HANDOVER_32 = 1u << 2;
constexpr uint16_t XLF_EFI_HANDOVER_64 = 1u << 3;
constexpr uint16_t XLF_EFI_KEXEC = 1u << 4;
constexpr uint16_t XLF_5LEVEL = 1u << 5;          // can enter with 5-level paging
constexpr uint16_t XLF_5LEVEL_ENABLED = 1u << 6;  // runs with 5-level paging on
constexpr uint16_t XLF_MEM_ENCRYPTION = 1u << 7;  // memory encryption is active

// e820 range types.
constexpr uint32_t E820_RAM = 1;
constexpr uint32_t E820_RESERVED = 2;
constexpr uint32_t E820_ACPI = 3;
constexpr uint32_t E820_NVS = 4;
constexpr uint32_t E820_UNUSABLE = 5;
constexpr uint32_t E820_PMEM = 7;
constexpr uint32_t E820_SOFT_RESERVED = 0xefffffff;
// Entries of the page's own e820 table; the rest go into an E820_EXT node.
constexpr uint32_t E820_TABLE_ENTRIES = 128;

// setup_data node types.
constexpr uint32_t SETUP_DATA_E820_EXT = 1;          // e820 entries beyond the page's 128
constexpr uint32_t SETUP_DATA_PCI = 3;               // a PCI option ROM
constexpr uint32_t SETUP_DATA_EFI = 4;               // EFI set-up data (configuration table at data + 0x10)
constexpr uint32_t SETUP_DATA_APPLE_PROPERTIES = 5;  // Apple device properties
constexpr uint32_t SETUP_DATA_CC_BLOB = 7;           // the confidential-computing blob
constexpr uint32_t SETUP_DATA_INDIRECT = 1u << 31;   // names another node's payload by address

struct __attribute__((packed)) screen_info {
    uint8_t orig_x;                                    // 0x00: text cursor column
    uint8_t orig_y;                                    // 0x01: text cursor row
    uint16_t ext_mem_k;                                // 0x02
    uint16_t orig_video_page;                          // 0x04
    uint8_t orig_video_mode;                           // 0x06: 7 = monochrome text
    uint8_t orig_video_cols;                           // 0x07
    uint8_t flags;                                     // 0x08
    uint8_t unused2;                                   // 0x09
    uint16_t orig_video_ega_bx;                        // 0x0a
    uint16_t unused3;                                  // 0x0c
    uint8_t orig_video_lines;                          // 0x0e
    uint8_t orig_video_isVGA;                          // 0x0f
    uint16_t orig_video_points;                        // 0x10
    uint16_t lfb_width;                                // 0x12
    uint16_t lfb_height;                               // 0x14
    uint16_t lfb_depth;                                // 0x16
    uint32_t lfb_base;                                 // 0x18
    uint32_t lfb_size;                                 // 0x1c
    uint16_t cl_magic;                                 // 0x20
    uint16_t cl_offset;                                // 0x22
    uint16_t lfb_linelength;                           // 0x24
    uint8_t red_size, red_pos, green_size, green_pos;  // 0x26
    uint8_t blue_size, blue_pos, rsvd_size, rsvd_pos;  // 0x2a
    uint16_t vesapm_seg;                               // 0x2e
    uint16_t vesapm_off;                               // 0x30
    uint16_t pages;                                    // 0x32
    uint16_t vesa_attributes;                          // 0x34
    uint32_t capabilities;                             // 0x36
    uint32_t ext_lfb_base;                             // 0x3a
    uint8_t reserved[2];                               // 0x3e
};
static_assert(sizeof(screen_info) == 0x40);

struct __attribute__((packed)) efi_info_block {
    uint32_t efi_loader_signature;  // 0x00
    uint32_t efi_systab;            // 0x04
    uint32_t efi_memdesc_size;      // 0x08
    uint32_t efi_memdesc_version;   // 0x0c
    uint32_t efi_memmap;            // 0x10
    uint32_t efi_memmap_size;       // 0x14
    uint32_t efi_systab_hi;         // 0x18
    uint32_t efi_memmap_hi;         // 0x1c
};
static_assert(sizeof(efi_info_block) == 0x20);

struct __attribute__((packed)) e820_entry {
    uint64_t addr;
    uint64_t size;
    uint32_t type;
};
static_assert(sizeof(e820_entry) == 20);

struct __attribute__((packed)) setup_data {
    uint64_t next;
    uint32_t type;
    uint32_t len;
    uint8_t data[];
};
static_assert(sizeof(setup_data) == 16);

// The setup header as it lies at offset 0x1f1 of the image and of the page.
struct __attribute__((packed)) setup_header {
    uint8_t setup_sects;             // 0x1f1
    uint16_t root_flags;             // 0x1f2
    uint32_t syssize;                // 0x1f4
    uint16_t ram_size;               // 0x1f8
    uint16_t vid_mode;               // 0x1fa
    uint16_t root_dev;               // 0x1fc
    uint16_t boot_flag;              // 0x1fe
    uint8_t jump[2];                 // 0x200: short jump; its second byte gives the header's length
    uint32_t header;                 // 0x202: "HdrS"
    uint16_t version;                // 0x206
    uint32_t realmode_swtch;         // 0x208
    uint16_t start_sys_seg;          // 0x20c
    uint16_t kernel_version;         // 0x20e
    uint8_t type_of_loader;          // 0x210
    uint8_t loadflags;               // 0x211
    uint16_t setup_move_size;        // 0x212
    uint32_t code32_start;           // 0x214
    uint32_t ramdisk_image;          // 0x218
    uint32_t ramdisk_size;           // 0x21c
    uint32_t bootsect_kludge;        // 0x220
    uint16_t heap_end_ptr;           // 0x224
    uint8_t ext_loader_ver;          // 0x226
    uint8_t ext_loader_type;         // 0x227
    uint32_t cmd_line_ptr;           // 0x228
    uint32_t initrd_addr_max;        // 0x22c
    uint32_t kernel_alignment;       // 0x230
    uint8_t relocatable_kernel;      // 0x234
    uint8_t min_alignment;           // 0x235
    uint16_t xloadflags;             // 0x236
    uint32_t cmdline_size;           // 0x238
    uint32_t hardware_subarch;       // 0x23c
    uint64_t hardware_subarch_data;  // 0x240
    uint32_t payload_offset;         // 0x248
    uint32_t payload_length;         // 0x24c
    uint64_t setup_data;             // 0x250
    uint64_t pref_address;           // 0x258
    uint32_t init_size;              // 0x260
    uint32_t handover_offset;        // 0x264
    uint32_t kernel_info_offset;     // 0x268
};
static_assert(sizeof(setup_header) == 0x7b);

struct __attribute__((packed)) boot_params {
    struct screen_info screen_info;     // 0x000
    uint8_t apm_bios_info[0x14];        // 0x040
    uint8_t pad_054[4];                 // 0x054
    uint64_t tboot_addr;                // 0x058
    uint8_t ist_info[0x10];             // 0x060
    uint64_t acpi_rsdp_addr;            // 0x070
    uint8_t pad_078[8];                 // 0x078
    uint8_t hd0_info[0x10];             // 0x080
    uint8_t hd1_info[0x10];             // 0x090
    uint8_t sys_desc_table[0x10];       // 0x0a0
    uint8_t olpc_ofw_header[0x10];      // 0x0b0
    uint32_t ext_ramdisk_image;         // 0x0c0
    uint32_t ext_ramdisk_size;          // 0x0c4
    uint32_t ext_cmd_line_ptr;          // 0x0c8
    uint8_t pad_0cc[0x70];              // 0x0cc
    uint32_t cc_blob_address;           // 0x13c
    uint8_t edid_info[0x80];            // 0x140
    struct efi_info_block efi_info;     // 0x1c0
    uint32_t alt_mem_k;                 // 0x1e0
    uint32_t scratch;                   // 0x1e4
    uint8_t e820_entries;               // 0x1e8
    uint8_t eddbuf_entries;             // 0x1e9
    uint8_t edd_mbr_sig_buf_entries;    // 0x1ea
    uint8_t kbd_status;                 // 0x1eb
    uint8_t secure_boot;                // 0x1ec
    uint8_t pad_1ed[2];                 // 0x1ed
    uint8_t sentinel;                   // 0x1ef
    uint8_t pad_1f0;                    // 0x1f0
    struct setup_header hdr;            // 0x1f1
    uint8_t pad_26c[0x24];              // 0x26c
    uint32_t edd_mbr_sig_buffer[16];    // 0x290
    struct e820_entry e820_table[128];  // 0x2d0
    uint8_t pad_cd0[0x30];              // 0xcd0
    uint8_t eddbuf[0x1ec];              // 0xd00
    uint8_t pad_eec[0x114];             // 0xeec
};
static_assert(sizeof(boot_params) == 0x1000);
static_assert(sizeof(boot_params::e820_table) / sizeof(e820_entry) == E820_TABLE_ENTRIES);
static_assert(__builtin_offsetof(boot_params, acpi_rsdp_addr) == 0x70);
static_assert(__builtin_offsetof(boot_params, ext_cmd_line_ptr) == 0xc8);
static_assert(__builtin_offsetof(boot_params, cc_blob_address) == 0x13c);
static_assert(__builtin_offsetof(boot_params, efi_info) == 0x1c0);
static_assert(__builtin_offsetof(boot_params, secure_boot) == 0x1ec);
static_assert(__builtin_offsetof(boot_params, sentinel) == 0x1ef);
static_assert(__builtin_offsetof(boot_params, hdr) == 0x1f1);
static_assert(__builtin_offsetof(boot_params, hdr.cmd_line_ptr) == 0x228);
static_assert(__builtin_offsetof(boot_params, hdr.xloadflags) == 0x236);
static_assert(__builtin_offsetof(boot_params, hdr.setup_data) == 0x250);
static_assert(__builtin_offsetof(boot_params, hdr.init_size) == 0x260);
static_assert(__builtin_offsetof(boot_params, edd_mbr_sig_buffer) == 0x290);
static_assert(__builtin_offsetof(boot_params, e820_table) == 0x2d0);
static_assert(__builtin_offsetof(boot_params, eddbuf) == 0xd00);
static_assert(__builtin_offsetof(boot_params, ext_ramdisk_image) == 0xc0);
static_assert(__builtin_offsetof(boot_params, ext_ramdisk_size) == 0xc4);
static_assert(__builtin_offsetof(boot_params, e820_entries) == 0x1e8);
static_assert(__builtin_offsetof(boot_params, hdr.setup_sects) == 0x1f1);
static_assert(__builtin_offsetof(boot_params, hdr.boot_flag) == 0x1fe);
static_assert(__builtin_offsetof(boot_params, hdr.jump) == 0x200);
static_assert(__builtin_offsetof(boot_params, hdr.header) == 0x202);
static_assert(__builtin_offsetof(boot_params, hdr.version) == 0x206);
static_assert(__builtin_offsetof(boot_params, hdr.type_of_loader) == 0x210);
static_assert(__builtin_offsetof(boot_params, hdr.loadflags) == 0x211);
static_assert(__builtin_offsetof(boot_params, hdr.code32_start) == 0x214);
static_assert(__builtin_offsetof(boot_params, hdr.ramdisk_image) == 0x218);
static_assert(__builtin_offsetof(boot_params, hdr.ramdisk_size) == 0x21c);
static_assert(__builtin_offsetof(boot_params, hdr.initrd_addr_max) == 0x22c);
static_assert(__builtin_offsetof(boot_params, hdr.kernel_alignment) == 0x230);
static_assert(__builtin_offsetof(boot_params, hdr.relocatable_kernel) == 0x234);
static_assert(__builtin_offsetof(boot_params, hdr.cmdline_size) == 0x238);
static_assert(__builtin_offsetof(boot_params, hdr.pref_address) == 0x258);
static_assert(__builtin_offsetof(boot_params, hdr.handover_offset) == 0x264);
static_assert(__builtin_offsetof(boot_params, hdr.kernel_info_offset) == 0x268);

// The test kernel's report: one block of "key=value" lines on the serial
// port that the boot tests parse. The builder only reads memory through a
// mapper and writes text through a sink, so host tests run it on crafted
// boot parameter pages.
//
// Format (numbers are hexadecimal with "0x"; text is printable ASCII with
// every other byte, and '\', written as \xNN):
//   testkernel-report-begin
//   phys_base= va_base= delta64= delta32= delta_agree=0|1 la57=0|1 boot_params=
//   pcr9_sha256=HEX|(error:STEP)   (only when a CRB TPM answers)
//   pcr_sha256.N=HEX   (N = 0..15, SHA-256 bank, when every one could be read)
//   type_of_loader= loadflags= xloadflags=
//   cmd_line_ptr= cmdline=TEXT|(none)|(outside-ram)
//   ramdisk_image= ramdisk_size= initrd_sha256=HEX|(none)|(unmapped)|(outside-ram)
//   e820_entries= e820.N=ADDR,SIZE,TYPE
//   efi_loader_signature=TEXT efi_systab= efi_memdesc_size= efi_memdesc_version=
//   efi_memmap= efi_memmap_size= efi_memmap.N=TYPE,START,PAGES,ATTRIBUTE
//   alt_mem_k= secure_boot=
//   acpi_rsdp_addr= acpi_rsdp_signature=ok|bad|(none)|(unmapped)
//   acpi_rsdp=HEX(20 bytes, 36 from revision 2)   (only when it can be read)
//   cc_blob_address= edid_info=HEX(128 bytes)
//   screen_info=HEX(64 bytes) setup_header=HEX(0x7b bytes)
//   setup_data.N=ADDR,TYPE,LEN,SHA256   setup_data.N.e820.M=ADDR,SIZE,TYPE (type 1)
//   setup_data_count=
//   config_table_count= config_table.N=GUID,ADDR
//   initrd_table=BASE,SIZE
//   random_seed_table=SIZE,SHA256(seed)
//   random_seed=HEX(seed)|(unmapped)   (seeds up to RANDOM_SEED_DUMP bytes)
//   unaccepted_table=VERSION,UNIT,BASE,BITMAP_BYTES,SHA256(bitmap)
//   boot_memmap_table=MAP_SIZE,DESC_SIZE,DESC_VERSION,MAP_KEY,BUFFER_SIZE
//   measurement_log_table=LOG_SIZE,FINAL_EVENTS_SIZE,VERSION,SHA256(log)
//   measurement_log=HEX(log)
//   tcg2_final_events=HEX(the first FINAL_EVENTS_DUMP bytes of the TCG2 final-events table)
//   devicetree_table=TOTALSIZE,SHA256|bad-magic
//   testkernel-report-end
// A table line appears only when the firmware holds that table; a value that
// cannot be read reads "(unmapped)". A command line or initrd that does not
// lie in the e820 RAM (type 1 entries of the page and of its extension
// nodes) reads "(outside-ram)" and is not read at all.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct report_sink {
    void (*write)(void *context, const char *text, size_t length);
    void *context;
};

// Returns a pointer through which [address, address + length) can be read,
// or NULL when the range cannot be reached.
struct physical_reader {
    const void *(*map)(void *context, uint64_t address, uint64_t length);
    void *context;
};

// What the kernel knows about itself.
struct kernel_self {
    uint64_t phys_base;      // physical address of its first byte
    uint64_t va_base;        // virtual address its first byte runs at
    uint64_t reloc64_value;  // the relocated 64-bit field naming its first byte
    uint32_t reloc32_value;  // the relocated 32-bit sign-extended field naming it
    bool la57;               // CR4.LA57 at entry
    uint64_t boot_params;    // RSI at entry
    // PCR 9 (SHA-256 bank) as the kernel read it from a CRB TPM after the
    // firmware left: 0 no TPM answered, 1 read, 2 the read failed at the
    // step pcr9_failure names.
    uint8_t pcr9_state;
    uint8_t pcr9_sha256[32];
    const char *pcr9_failure;
    // PCRs 0-15 (SHA-256 bank), read after PCR 9; valid when pcrs_read.
    bool pcrs_read;
    uint8_t pcr_sha256[16][32];
};

// Bytes of the TCG2 final-events table the report shows: its header and the
// events recorded after the firmware handed out its log (ExitBootServices and
// what else the loaders measured late) fit with room to spare.
constexpr uint64_t FINAL_EVENTS_DUMP = 4096;
constexpr uint32_t RANDOM_SEED_DUMP = 4096;

// The first byte's link-time virtual address.
constexpr uint64_t KERNEL_LINK_VIRTUAL = 0xffffffff81000000ull;

void write_report(const kernel_self &self, const physical_reader &memory, const report_sink &sink);

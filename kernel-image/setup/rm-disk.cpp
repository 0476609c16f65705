// The disk probe: EDD records of the BIOS drives and the signatures of
// their master boot records.
#include "rm-setup.h"

namespace {

struct __attribute__((packed)) edd_record {
    uint8_t device;
    uint8_t version;
    uint16_t interface_support;
    uint16_t legacy_max_cylinder;
    uint8_t legacy_max_head;
    uint8_t legacy_sectors_per_track;
    uint8_t params[74];  // INT 13h AH=48h buffer: u16 size first, u16 bytes per sector at 24
};
static_assert(sizeof(edd_record) == 82);

constexpr uint32_t EDD_MAX = 6;
constexpr uint8_t FIRST_DRIVE = 0x80, DRIVES = 16;

bool failed(const rm_regs &out) { return out.eflags & RM_EFLAGS_CARRY; }

bool read_edd(uint8_t drive, edd_record *record) {
    rm_memset(record, 0, sizeof(*record));
    rm_regs in, out;
    rm_regs_clear(&in);
    in.eax = 0x4100;
    in.ebx = 0x55aa;
    in.edx = drive;
    rm_bios_call(0x13, &in, &out);
    if (failed(out) || (out.ebx & 0xffff) != 0xaa55) return false;
    record->device = drive;
    record->version = (uint8_t)(out.eax >> 8);
    record->interface_support = (uint16_t)out.ecx;

    uint16_t size = sizeof(record->params);
    rm_memcpy(record->params, &size, 2);
    rm_regs_clear(&in);
    in.eax = 0x4800;
    in.edx = drive;
    uint16_t segment, offset;
    rm_far_pointer(record->params, &segment, &offset);
    in.ds = segment;
    in.esi = offset;
    rm_bios_call(0x13, &in, nullptr);

    rm_regs_clear(&in);
    in.eax = 0x0800;
    in.edx = drive;
    in.es = 0;
    in.edi = 0;
    rm_bios_call(0x13, &in, &out);
    if (!failed(out)) {
        uint8_t ch = (uint8_t)(out.ecx >> 8), cl = (uint8_t)out.ecx;
        record->legacy_max_cylinder = (uint16_t)(ch + ((cl & 0xc0) << 2));
        record->legacy_max_head = (uint8_t)(out.edx >> 8);
        record->legacy_sectors_per_track = cl & 0x3f;
    }
    return true;
}

void read_mbr_signature(uint8_t drive, const edd_record &record) {
    uint16_t sector_size;
    rm_memcpy(&sector_size, record.params + 24, 2);
    // A BIOS that reports less than a sector would have the read overrun
    // the buffer.
    if (sector_size < 512) sector_size = 512;
    // The sector lands at the heap's start, aligned as a linear address.
    uint32_t linear = rm_linear((const void *)rm_heap.next);
    uintptr_t buffer = rm_heap.next + ((sector_size - linear % sector_size) % sector_size);
    if (buffer + sector_size > rm_heap.end) return;
    rm_memset((void *)buffer, 0, sector_size);
    rm_regs in, out;
    rm_regs_clear(&in);
    in.eax = 0x0201;
    in.ecx = 0x0001;
    in.edx = drive;
    uint16_t segment, offset;
    rm_far_pointer((const void *)buffer, &segment, &offset);
    in.es = segment;
    in.ebx = offset;
    rm_bios_call(0x13, &in, &out);
    if (failed(out)) return;
    const uint8_t *sector = (const uint8_t *)buffer;
    uint32_t signature;
    uint16_t boot_signature;
    rm_memcpy(&signature, sector + 0x1b8, 4);
    rm_memcpy(&boot_signature, sector + 0x1fe, 2);
    rm_boot_params.edd_mbr_sig_buffer[drive - FIRST_DRIVE] = signature;
    if (boot_signature == 0xaa55) rm_boot_params.edd_mbr_sig_buf_entries = (uint8_t)(drive - FIRST_DRIVE + 1);
}

}  // namespace

void rm_disk_ext_probe(void) {
    bool signatures = true, quiet = true;
    if (rm_command_line_readable()) {
        char value[8];
        if (rm_option_value(rm_command_line(), "edd", value, sizeof(value)) > 0) {
            if (!rm_strcmp(value, "skipmbr") || !rm_strcmp(value, "skip")) {
                signatures = false;
            } else if (!rm_strcmp(value, "off")) {
                return;
            }
        }
        quiet = rm_option_flag(rm_command_line(), "quiet") != 0;
    }
    // The loader's heap: without one there is no room for a sector.
    bool have_heap = rm_boot_params.hdr.loadflags & LOADFLAGS_CAN_USE_HEAP;
    if (!quiet) rm_console_puts("Probing EDD (edd=off to disable)... ");
    for (uint32_t i = 0; i < DRIVES; i++) {
        uint8_t drive = (uint8_t)(FIRST_DRIVE + i);
        edd_record record;
        bool has_edd = read_edd(drive, &record);
        if (has_edd && rm_boot_params.eddbuf_entries < EDD_MAX) {
            rm_memcpy(rm_boot_params.eddbuf + rm_boot_params.eddbuf_entries * sizeof(record), &record, sizeof(record));
            rm_boot_params.eddbuf_entries++;
        }
        // Every drive's first sector, EDD or not (its sector size then
        // counts as 512).
        if (signatures && have_heap) read_mbr_signature(drive, record);
    }
    if (!quiet) rm_console_puts("ok\n");
}

// BIOS queries whose answers go straight into the boot parameter page:
// memory map and sizes, keyboard, IST. A failed call (carry set) leaves its
// fields zero.
#include "rm-setup.h"

void rm_regs_clear(rm_regs *regs) {
    rm_memset(regs, 0, sizeof(*regs));
    regs->eflags = RM_EFLAGS_CARRY;
    uint16_t segment = rm_data_segment();
    regs->ds = regs->es = regs->fs = regs->gs = segment;
}

static bool failed(const rm_regs &out) { return out.eflags & RM_EFLAGS_CARRY; }

constexpr uint32_t SMAP = 0x534d4150;  // "SMAP"

static void probe_e820(void) {
    e820_entry record;
    rm_regs in, out;
    rm_regs_clear(&in);
    uint32_t count = 0;
    do {
        in.eax = 0xe820;
        in.ecx = sizeof(record);
        in.edx = SMAP;
        uint16_t segment, offset;
        rm_far_pointer(&record, &segment, &offset);
        in.es = segment;
        in.edi = offset;
        rm_memset(&record, 0, sizeof(record));
        rm_bios_call(0x15, &in, &out);
        if (failed(out)) break;
        // A BIOS that changes its answer mid-walk: nothing it said can be used.
        if (out.eax != SMAP) {
            count = 0;
            break;
        }
        rm_boot_params.e820_table[count++] = record;
        in.ebx = out.ebx;
    } while (out.ebx && count < E820_TABLE_ENTRIES);
    rm_boot_params.e820_entries = (uint8_t)count;
}

static void probe_e801(void) {
    rm_regs in, out;
    rm_regs_clear(&in);
    in.eax = 0xe801;
    rm_bios_call(0x15, &in, &out);
    if (failed(out)) return;
    uint32_t ax = out.eax & 0xffff, bx = out.ebx & 0xffff;
    if ((out.ecx & 0xffff) || (out.edx & 0xffff)) {
        ax = out.ecx & 0xffff;
        bx = out.edx & 0xffff;
    }
    if (ax > 0x3c00) return;
    rm_boot_params.alt_mem_k = ax == 0x3c00 ? bx * 64 + ax : ax;
}

static void probe_88(void) {
    rm_regs in, out;
    rm_regs_clear(&in);
    in.eax = 0x8800;
    rm_bios_call(0x15, &in, &out);
    // Left zero when the call fails: the rule for every BIOS answer here.
    if (!failed(out)) rm_boot_params.screen_info.ext_mem_k = (uint16_t)out.eax;
}

void rm_memory_probe(void) {
    probe_e820();
    probe_e801();
    probe_88();
}

void rm_keyboard_setup(void) {
    rm_regs in, out;
    rm_regs_clear(&in);
    in.eax = 0x0200;
    rm_bios_call(0x16, &in, &out);
    rm_boot_params.kbd_status = (uint8_t)out.eax;
    rm_regs_clear(&in);
    in.eax = 0x0305;
    rm_bios_call(0x16, &in, nullptr);
}

void rm_ist_probe(void) {
    rm_regs in, out;
    rm_regs_clear(&in);
    in.eax = 0xe980;
    in.edx = 0x47534943;
    rm_bios_call(0x15, &in, &out);
    uint32_t values[4] = {out.eax, out.ebx, out.ecx, out.edx};
    rm_memcpy(rm_boot_params.ist_info, values, sizeof(values));
}

// The hardware steps against BIOS answers given as tables: memory map and
// sizes, EDD and MBR signatures, the CPU check and the A20 gate.
#include <cstring>

#include "simulated-bios.h"

namespace {

constexpr uint32_t SMAP = 0x534d4150;
constexpr uint32_t CARRY = RM_EFLAGS_CARRY;

// Replaces only the low 16 bits and keeps the upper half of EAX, as a BIOS call that returns its
// answer in AX would.
void set_ax(rm_regs &r, uint32_t ax) { r.eax = (r.eax & 0xffff0000u) | ax; }
bool is(const rm_regs &r, uint32_t ax) { return (r.eax & 0xffff) == ax; }

using ProbeTest = SetupTest;

// An E820 BIOS with `count` records, one per call.
void e820_bios(SimulatedBios &bios, uint32_t count, uint32_t break_at = ~0u) {
    // EBX carries the index of the next record from call to call and returns to 0 after the last
    // one, so three records give 1, 2, 0. Record i starts at i MiB. Any other function returns
    // with the registers and carry untouched, which the caller sees as unsupported.
    bios.interrupts[0x15] = [&bios, count, break_at](rm_regs &r) {
        if ((r.eax & 0xffff) != 0xe820) return;
        uint32_t i = r.ebx;
        e820_entry e = {0x100000ull * i, 0x1000, 1};
        memcpy(bios.host((uint16_t)r.es, (uint16_t)r.edi), &e, sizeof(e));
        r.eax = i == break_at ? 0 : SMAP;
        r.ebx = i + 1 < count ? i + 1 : 0;
        r.eflags &= ~CARRY;
    };
}

TEST_F(ProbeTest, E820WalkStopsAt128AndDiscardsABrokenAnswer) {
    e820_bios(bios, 200);
    rm_memory_probe();
    EXPECT_EQ(rm_boot_params.e820_entries, 128);
    // The unary plus makes a copy, so the comparison binds to a plain value and not to the table's
    // field itself.
    EXPECT_EQ(+rm_boot_params.e820_table[127].addr, 127 * 0x100000ull);

    rm_boot_params = {};
    e820_bios(bios, 3);
    rm_memory_probe();
    EXPECT_EQ(rm_boot_params.e820_entries, 3);

    rm_boot_params = {};
    // Records 0 to 3 were good, yet the count below is 0: a bad signature drops the whole map
    // instead of leaving a partial one.
    e820_bios(bios, 10, 4);  // EAX is no longer "SMAP" on the fifth call
    rm_memory_probe();
    EXPECT_EQ(rm_boot_params.e820_entries, 0);
}

TEST_F(ProbeTest, E801AndFunction88) {
    struct Case {
        uint32_t ax, bx, cx, dx;
        bool carry;
        uint32_t alt_mem_k;
    };
    // AX counts KiB from 1 MiB up to 16 MiB, BX 64 KiB blocks above that. In the first case 0x3c00
    // + 0x100 * 64 is 0x7c00. With AX at 0x1000 there is a hole below 16 MiB, so BX is not added.
    // In the CX/DX case 0x3c00 + 0x10 * 64 is 0x4000.
    const Case cases[] = {
        {0x3c00, 0x100, 0, 0, false, 0x7c00},                               // 15 MiB plus 256 x 64 KiB
        {0x1000, 0x100, 0, 0, false, 0x1000}, {0x3c01, 0, 0, 0, false, 0},  // above 15 MiB in the low field: nonsense
        {0, 0, 0x3c00, 0x10, false, 0x4000},                                // CX/DX replace AX/BX
        {0x3c00, 0x100, 0, 0, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ax);
        rm_boot_params = {};
        bios.interrupts[0x15] = [c](rm_regs &r) {
            if (is(r, 0xe801)) {
                r.eax = c.ax, r.ebx = c.bx, r.ecx = c.cx, r.edx = c.dx;
                r.eflags = c.carry ? CARRY : 0;
            } else if ((r.eax >> 8 & 0xff) == 0x88) {
                set_ax(r, 0x1234);
                r.eflags = c.carry ? CARRY : 0;
            }
        };
        rm_memory_probe();
        EXPECT_EQ(rm_boot_params.alt_mem_k, c.alt_mem_k);
        // A failed call leaves its field zero.
        EXPECT_EQ(rm_boot_params.screen_info.ext_mem_k, c.carry ? 0 : 0x1234);
        // The handler does not answer E820, so the map stays empty and the sizes come from the two
        // older calls alone.
        EXPECT_EQ(rm_boot_params.e820_entries, 0);
    }
}

// Disks 0x80.. with EDD; `valid_mbr` says which carry a boot signature.
struct Disks {
    int count;
    std::vector<bool> valid_mbr;
    uint16_t bytes_per_sector = 512;
    int mbr_reads = 0;
};

// The handler keeps references to both arguments, so disks must outlive every probe that uses it.
// A drive number outside the range returns with the registers untouched, which is how the probe
// finds that there is no such disk.
void disk_bios(SimulatedBios &bios, Disks &disks) {
    bios.interrupts[0x13] = [&bios, &disks](rm_regs &r) {
        int drive = (int)(r.edx & 0xff) - 0x80;
        if (drive < 0 || drive >= disks.count) return;
        uint8_t ah = r.eax >> 8 & 0xff;
        r.eflags &= ~CARRY;
        if (ah == 0x41) {
            r.ebx = 0xaa55;
            r.eax = 0x3000;
            r.ecx = 7;
        } else if (ah == 0x48) {
            uint8_t *params = bios.host((uint16_t)r.ds, (uint16_t)r.esi);
            memcpy(params + 24, &disks.bytes_per_sector, 2);
        } else if (ah == 0x08) {
            r.ecx = 0xfeff;  // cylinder 0xfe + (CL bits 6-7 << 2) = 0x3fe, 63 sectors
            r.edx = 0x0f00 | (r.edx & 0xff);
        } else if (ah == 0x02) {
            disks.mbr_reads++;
            uint8_t *sector = bios.host((uint16_t)r.es, (uint16_t)r.ebx);
            // Each drive gets its own value, so a test can tell which disk filled which slot. It
            // is written even when the 55 AA mark is left out.
            uint32_t signature = 0x1000 + drive;
            memcpy(sector + 0x1b8, &signature, 4);
            if (disks.valid_mbr[drive]) sector[0x1fe] = 0x55, sector[0x1ff] = 0xaa;
        } else {
            r.eflags |= CARRY;
        }
    };
}

// The base constructor clears the page and the heap bounds first, then this one points the heap at
// the vector's storage. The vector must not be resized afterwards, or the bounds would dangle.
struct DiskTest : SetupTest {
    std::vector<uint8_t> heap = std::vector<uint8_t>(0x4000);
    DiskTest() {
        rm_boot_params.hdr.loadflags = 0x80;
        rm_heap.start = rm_heap.next = (uintptr_t)heap.data();
        rm_heap.end = (uintptr_t)heap.data() + heap.size();
    }
};

TEST_F(DiskTest, EightDrivesGiveSixRecordsAndEightSignatures) {
    Disks disks{8, {false, true, true, true, true, true, true, true}};
    disk_bios(bios, disks);
    // A readable line without quiet is needed for the message checked below: with no command line
    // at all, every flag counts as present, quiet included.
    bios.set_command_line("console=ttyS0");
    rm_disk_ext_probe();
    EXPECT_EQ(rm_boot_params.eddbuf_entries, 6);
    // The signature reads go on for all eight disks although only six parameter records are kept.
    EXPECT_EQ(disks.mbr_reads, 8);
    for (int i = 0; i < 8; i++) EXPECT_EQ(rm_boot_params.edd_mbr_sig_buffer[i], 0x1000u + i);
    EXPECT_EQ(rm_boot_params.edd_mbr_sig_buf_entries, 8);
    const uint8_t *record = rm_boot_params.eddbuf;
    EXPECT_EQ(record[0], 0x80);
    EXPECT_EQ(record[1], 0x30);
    EXPECT_EQ(record[4] | record[5] << 8, 0x3fe);
    EXPECT_EQ(record[6], 0x0f);
    // The handler's CL is 0xff, and its low six bits give 0x3f, 63 sectors. The upper two bits
    // belong to the cylinder number.
    EXPECT_EQ(record[7], 0x3f);
    EXPECT_EQ(bios.teletype, "Probing EDD (edd=off to disable)... ok\r\n");
}

TEST_F(DiskTest, InvalidFirstMbrThenValidSecond) {
    Disks disks{2, {false, true}};
    disk_bios(bios, disks);
    bios.set_command_line("quiet");
    rm_disk_ext_probe();
    // The count covers slots, not valid disks. Only the second disk carries the mark, yet the
    // count is 2 and slot 0 holds the first disk's value.
    EXPECT_EQ(rm_boot_params.edd_mbr_sig_buf_entries, 2);
    EXPECT_EQ(rm_boot_params.edd_mbr_sig_buffer[0], 0x1000u);
    EXPECT_EQ(bios.teletype, "");
}

TEST_F(DiskTest, EddOptions) {
    for (const char *option : {"edd=off", "edd=skipmbr", "edd=skip", "edd=on"}) {
        SCOPED_TRACE(option);
        rm_boot_params = {};
        rm_boot_params.hdr.loadflags = 0x80;
        Disks disks{2, {true, true}};
        // Installed again in each round, because the previous handler refers to a Disks object
        // that no longer exists.
        disk_bios(bios, disks);
        bios.set_command_line(std::string(option) + " quiet");
        rm_disk_ext_probe();
        // Comparing eight characters matches both edd=skipmbr and edd=skip, which drop the
        // signatures but keep the disk records.
        bool off = !strcmp(option, "edd=off"), no_mbr = !strncmp(option, "edd=skip", 8);
        EXPECT_EQ(rm_boot_params.eddbuf_entries, off ? 0 : 2);
        EXPECT_EQ(rm_boot_params.edd_mbr_sig_buf_entries, off || no_mbr ? 0 : 2);
    }
}

TEST_F(DiskTest, SectorBufferStaysInsideTheRealHeap) {
    // A BIOS claiming 16-byte sectors still gets a whole 512-byte buffer;
    // a heap too small for one skips the read.
    Disks disks{1, {true}, 16};
    disk_bios(bios, disks);
    bios.set_command_line("quiet");
    // One byte short of a sector, so no read may happen. The counter runs on across both probes,
    // so the 1 below comes from the second alone.
    rm_heap.end = rm_heap.next + 511;
    rm_disk_ext_probe();
    EXPECT_EQ(disks.mbr_reads, 0);
    rm_heap.end = rm_heap.next + 0x400;
    rm_disk_ext_probe();
    EXPECT_EQ(disks.mbr_reads, 1);
}

// ---- CPU

void modern_cpu(SimulatedBios &bios, uint32_t leaf1_edx = 0x0781a169 | 0x0700a169, uint32_t ext_edx = 1u << 29,
                const char *vendor = "GenuineIntel", uint32_t leaf1_eax = 0x000306c3) {
    // CPUID returns the vendor name in the order EBX, EDX, ECX: Genu, ineI, ntel. Leaf 0x80000000
    // has to report a maximum of at least 0x80000001, or the long mode bit, bit 29 of EDX there,
    // would not be looked up.
    rm_cpuid_result v{0xd, 0, 0, 0};
    memcpy(&v.ebx, vendor, 4);
    memcpy(&v.edx, vendor + 4, 4);
    memcpy(&v.ecx, vendor + 8, 4);
    bios.cpuid_leaves[0] = v;
    bios.cpuid_leaves[1] = {leaf1_eax, 0, 0, leaf1_edx};
    bios.cpuid_leaves[0x80000000] = {0x80000008, 0, 0, 0};
    bios.cpuid_leaves[0x80000001] = {0, 0, 0, ext_edx};
}

TEST_F(ProbeTest, CpuCheck) {
    int32_t level;
    modern_cpu(bios);
    EXPECT_EQ(rm_cpu_validate(&level), 0);
    EXPECT_EQ(level, 64);
    EXPECT_EQ(bios.teletype, "");

    // Without long mode: the level message, not the feature list.
    bios.cpuid_leaves[0x80000001] = {};
    // The i686 in the message comes from the family in bits 8 to 11 of leaf 1 EAX: 0x306c3 gives
    // 6.
    EXPECT_EQ(rm_cpu_validate(&level), -1);
    EXPECT_EQ(bios.teletype, "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n");

    // Long mode but no SSE2 and no PAE.
    bios.teletype.clear();
    // Bit 26 is SSE2 and bit 6 is PAE. Long mode stays set by default, so the check gets as far as
    // the feature list.
    modern_cpu(bios, 0x0700a169 & ~(1u << 26) & ~(1u << 6));
    EXPECT_EQ(rm_cpu_validate(&level), -1);
    EXPECT_EQ(bios.teletype, "This kernel requires the following features not present on the CPU:\r\npae sse2 \r\n");

    // No CPUID at all (a 486): the level is 4.
    bios.teletype.clear();
    bios.has_cpuid = false;
    EXPECT_EQ(rm_cpu_validate(&level), -1);
    EXPECT_EQ(bios.teletype, "This kernel requires an x86-64 CPU, but only detected an i486 CPU.\r\n");
}

TEST_F(ProbeTest, AmdWhoseSseIsSwitchedOffGetsItBack) {
    int32_t level;
    constexpr uint32_t without_sse = 0x0700a169 & ~(3u << 25);
    modern_cpu(bios, without_sse, 1u << 29, "AuthenticAMD");
    bios.msrs[0xc0010015] = 1ull << 15;
    // The simulated processor reports SSE and SSE2 once the disable bit is clear.
    bios.on_write_msr = [this](uint32_t msr, uint64_t value) {
        if (msr == 0xc0010015 && !(value & (1ull << 15))) bios.cpuid_leaves[1].edx = without_sse | (3u << 25);
    };
    // write_msr runs the hook after storing the value, so leaf 1 changes only then. Success
    // therefore needs CPUID to be read again after the MSR write.
    EXPECT_EQ(rm_cpu_validate(&level), 0);
    EXPECT_EQ(bios.msrs[0xc0010015] & (1ull << 15), 0u);
    EXPECT_EQ(bios.teletype, "");
}

// ---- A20

TEST_F(ProbeTest, A20OpensThroughTheFastGateAfterTheOtherMethods) {
    bios.a20_open = false;
    bios.port_values[0x64] = 0;  // an idle keyboard controller
    bios.on_outb = [this](uint8_t value, uint16_t port) {
        if (port == 0x92 && (value & 2)) bios.a20_open = true;
    };
    EXPECT_EQ(rm_a20_enable(), 0);
    // INT 15h AX=2401h was tried first, then the controller (D1, DF), then port 0x92.
    bool bios_call = false;
    // bios_call records a call before it looks for a handler, so the attempt shows up here
    // although nothing answers INT 15h.
    for (auto &[number, eax] : bios.calls) bios_call |= number == 0x15 && (eax & 0xffff) == 0x2401;
    EXPECT_TRUE(bios_call);
    std::vector<std::pair<uint16_t, uint32_t>> controller;
    for (auto &w : bios.port_writes)
        if (w.first == 0x64 || w.first == 0x60 || w.first == 0x92) controller.push_back(w);
    // Fatal on failure, because the lines below index the list and take its last element.
    ASSERT_GE(controller.size(), 4u);
    EXPECT_EQ(controller[0], (std::pair<uint16_t, uint32_t>{0x64, 0xd1}));
    EXPECT_EQ(controller[1], (std::pair<uint16_t, uint32_t>{0x60, 0xdf}));
    EXPECT_EQ(controller.back().first, 0x92);
    // The probe put back the word it changed.
    EXPECT_EQ(bios.far_read(0, 0x200, 4), 0u);
}

TEST_F(ProbeTest, A20ThroughTheBios) {
    bios.a20_open = false;
    // The handler opens the gate but reports nothing in the registers, so the success below has to
    // come from testing memory.
    bios.interrupts[0x15] = [this](rm_regs &r) {
        if (is(r, 0x2401)) bios.a20_open = true;
    };
    EXPECT_EQ(rm_a20_enable(), 0);
    for (auto &w : bios.port_writes) EXPECT_NE(w.first, 0x92);
}

}  // namespace

TEST_F(ProbeTest, InterruptsAreOffAtTheJumpAlsoAfterTheLoadersHook) {
    // A hook that returns with interrupts on (or none, where the program
    // switches them off itself): either way none may come before the kernel.
    for (uint32_t hook : {0u, 0x90000200u}) {
        SCOPED_TRACE(hook);
        uint32_t called = 0;
        bios.on_realmode_swtch = [&](uint32_t address) {
            called = address;
            bios.interrupts_enabled = true;
        };
        bios.interrupts_enabled = true;
        bios.pm_jumped = false;
        rm_boot_params.hdr.realmode_swtch = hook;
        rm_boot_params.hdr.code32_start = 0x100000;
        if (setjmp(bios.halted) == 0) rm_leave_real_mode();
        ASSERT_TRUE(bios.pm_jumped);
        EXPECT_EQ(called, hook);
        EXPECT_FALSE(bios.interrupts_enabled_at_jump);
    }
}

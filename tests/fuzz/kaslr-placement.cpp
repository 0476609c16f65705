// The boot-protocol path's kernel placement (pick_kernel_addresses) with
// everything it reads from outside: the command line's memmap=, mem=,
// hugepagesz= and hugepages= words, the e820 table or the EFI memory map,
// the initrd, the setup_data chain with indirect nodes, and the SRAT's
// immovable ranges.
//
// Input: flags (bit 0: an EFI memory map, else the e820 table; bit 1:
// 5-level paging; bit 2: an SRAT; bit 3: efi=nosoftreserve), the RDRAND
// value (u64), the current output and the needed size (u64 each), the
// compressed input (u64) and init_size (u32), the initrd {u64 start, u64
// size}, a descriptor-size choice (u8), a region count and that many
// regions {u32 type, u64 start, u64 size (bytes for e820, pages for EFI),
// u64 attribute}, an SRAT entry count and that many {u64 base, u64 length,
// u8 flags}, a setup_data node count and that many {u32 type, u32 len, u32
// inner type, u64 indirect size, u64 indirect address}, then the command
// line. The map, the ACPI tables and the nodes lie in a model of physical
// memory, each in a block of its own size.
//
// Every slot area that the walk records, and the address it draws, must
// hold the whole kernel inside one RAM entry that the walk may use, inside
// an immovable range when the SRAT gives any, between the minimum and the
// memory limit, and clear of every avoided range: the avoid list (the
// compressed image, the initrd, the command line, the boot parameter page,
// memmap= regions), every setup_data node and the data of indirect nodes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "kernel-image/core/acpi.h"
#include "kernel-image/core/boot-params.h"
#include "kernel-image/core/cpu-features.h"
#include "kernel-image/core/cpu-host.h"
#include "kernel-image/core/heap.h"
#include "kernel-image/core/kaslr-state.h"
#include "kernel-image/core/kaslr.h"
#include "kernel-image/core/paging-switch.h"
#include "kernel-image/core/setup-data.h"
#include "tests/fuzz/firmware-shim.h"
#include "tests/fuzz/input-reader.h"
#include "tests/fuzz/physical-memory-model.h"

namespace {

constexpr uint64_t SLOT = 0x200000;
constexpr uint64_t EFI_MAP_ADDRESS = 0x7f000000;
constexpr uint64_t RSDP_ADDRESS = 0xf0000, XSDT_ADDRESS = 0xf1000, SRAT_ADDRESS = 0xf2000;
constexpr uint64_t NODE_ADDRESS = 0x100000, NODE_STRIDE = 0x1000;
constexpr uint64_t MORE_RELIABLE = 1ull << 16, SPECIFIC_PURPOSE = 1ull << 18;

using Reader = fuzz::InputReader;

struct Range {
    uint64_t start, end;  // end saturates at 2^64 - 1
};

Range range_of(uint64_t start, uint64_t size) { return {start, size > ~0ull - start ? ~0ull : start + size}; }

bool inside(uint64_t start, uint64_t end, Range r) { return start >= r.start && end <= r.end; }
bool clear_of(uint64_t start, uint64_t end, Range r) { return r.end <= start || r.start >= end; }

struct Region {
    uint32_t type;
    uint64_t start, size, attribute;
};

uint8_t checksum(const uint8_t *p, size_t n) {
    uint8_t sum = 0;
    for (size_t i = 0; i < n; i++) sum = (uint8_t)(sum + p[i]);
    return (uint8_t)-sum;
}

void put_u32(std::vector<uint8_t> &v, size_t at, uint32_t x) { memcpy(&v[at], &x, 4); }
void put_u64(std::vector<uint8_t> &v, size_t at, uint64_t x) { memcpy(&v[at], &x, 8); }

void place_srat(Reader &in, boot_params &params) {
    uint8_t count = in.take<uint8_t>() % 17;
    std::vector<uint8_t> srat(48 + 40 * count, 0);
    memcpy(&srat[0], "SRAT", 4);
    put_u32(srat, 4, (uint32_t)srat.size());
    for (uint8_t i = 0; i < count; i++) {
        size_t at = 48 + 40 * i;
        srat[at] = 1;
        srat[at + 1] = 40;
        put_u64(srat, at + 8, in.take<uint64_t>());
        put_u64(srat, at + 16, in.take<uint64_t>());
        put_u32(srat, at + 28, in.take<uint8_t>() & 3);
    }
    std::vector<uint8_t> xsdt(44, 0);
    memcpy(&xsdt[0], "XSDT", 4);
    put_u32(xsdt, 4, 44);
    put_u64(xsdt, 36, SRAT_ADDRESS);
    std::vector<uint8_t> rsdp(36, 0);
    memcpy(&rsdp[0], "RSD PTR ", 8);
    rsdp[15] = 2;
    put_u32(rsdp, 20, 36);
    put_u64(rsdp, 24, XSDT_ADDRESS);
    rsdp[8] = checksum(rsdp.data(), 20);
    rsdp[32] = checksum(rsdp.data(), 36);
    fuzz::physical_place(SRAT_ADDRESS, srat.data(), srat.size(), srat.size());
    fuzz::physical_place(XSDT_ADDRESS, xsdt.data(), xsdt.size(), xsdt.size());
    fuzz::physical_place(RSDP_ADDRESS, rsdp.data(), rsdp.size(), rsdp.size());
    params.acpi_rsdp_addr = RSDP_ADDRESS;
}

void place_nodes(Reader &in, boot_params &params) {
    uint8_t count = in.take<uint8_t>() % 9;
    uint64_t *link = &params.hdr.setup_data;
    for (uint8_t i = 0; i < count; i++) {
        uint32_t type = in.take<uint32_t>();
        uint32_t len = in.take<uint32_t>();
        uint32_t inner = in.take<uint32_t>();
        uint64_t indirect_size = in.take<uint64_t>();
        uint64_t indirect_address = in.take<uint64_t>();
        // Only the header and an indirect node's payload are read: the block
        // holds what the node claims up to 64 bytes of data.
        uint32_t held = len < 64 ? len : 64;
        std::vector<uint8_t> node(16 + held, 0);
        put_u32(node, 8, type);
        put_u32(node, 12, len);
        if (held >= 4) put_u32(node, 16, inner);
        if (held >= 16) put_u64(node, 24, indirect_size);
        if (held >= 24) put_u64(node, 32, indirect_address);
        uint64_t address = NODE_ADDRESS + i * NODE_STRIDE;
        fuzz::physical_place(address, node.data(), node.size(), node.size());
        // The link lives in the page or in the previous node's block.
        memcpy(link, &address, 8);
        link = reinterpret_cast<uint64_t *>(fuzz::physical_piece(address));
    }
}

// The ranges the walk may place the kernel in, as the firmware or loader
// described them.
std::vector<Range> usable_ram(const boot_params &params, const std::vector<Region> &regions, bool efi) {
    std::vector<Range> ram;
    if (!efi) {
        for (uint32_t i = 0; i < params.e820_entries; i++)
            if (params.e820_table[i].type == 1)
                ram.push_back(range_of(params.e820_table[i].addr, params.e820_table[i].size));
        return ram;
    }
    if (params.efi_info.efi_memdesc_size < 40) return ram;
    uint32_t count = params.efi_info.efi_memmap_size / params.efi_info.efi_memdesc_size;
    bool any_reliable = false;
    for (uint32_t i = 0; i < count && i < regions.size(); i++)
        any_reliable |= (regions[i].attribute & MORE_RELIABLE) != 0;
    for (uint32_t i = 0; i < count && i < regions.size(); i++) {
        const Region &r = regions[i];
        if (r.type != 7 && r.type != 15) continue;
        if ((r.attribute & SPECIFIC_PURPOSE) && honour_soft_reserved()) continue;
        if (any_reliable && !(r.attribute & MORE_RELIABLE)) continue;
        uint64_t bytes = r.size > ~0ull / 4096 ? ~0ull : r.size * 4096;
        ram.push_back(range_of(r.start, bytes));
    }
    return ram;
}

std::vector<Range> avoided(const boot_params &params) {
    std::vector<Range> out;
    for (const memory_range &a : kaslr.avoid)
        if (a.size) out.push_back(range_of(a.start, a.size));
    setup_data_walk walk;
    for (uint64_t node = setup_data_begin(&walk, &params); node; node = setup_data_next(&walk)) {
        const uint8_t *p = fuzz::physical_piece(node);
        uint32_t type, len, inner = 0;
        memcpy(&type, p + 8, 4);
        memcpy(&len, p + 12, 4);
        out.push_back(range_of(node, 16ull + len));
        if (type == SETUP_DATA_INDIRECT && fuzz::physical_covered(node, 40)) {
            memcpy(&inner, p + 16, 4);
            uint64_t size, address;
            memcpy(&size, p + 24, 8);
            memcpy(&address, p + 32, 8);
            if (inner != SETUP_DATA_INDIRECT && size) out.push_back(range_of(address, size));
        }
    }
    return out;
}

void check_placement(uint64_t start, uint64_t needed, uint64_t minimum, const std::vector<Range> &ram,
                     const std::vector<Range> &avoid) {
    if (start % SLOT || start < minimum || needed > kaslr.memory_limit || start > kaslr.memory_limit - needed) abort();
    uint64_t end = start + needed;
    bool in_ram = false;
    for (const Range &r : ram) in_ram |= inside(start, end, r);
    if (!in_ram) abort();
    if (kaslr.immovable_count) {
        bool fixed = false;
        for (int i = 0; i < kaslr.immovable_count; i++)
            fixed |= inside(start, end, range_of(immovable_ranges[i].start, immovable_ranges[i].size));
        if (!fixed) abort();
    }
    for (const Range &r : avoid)
        if (!clear_of(start, end, r)) abort();
}

struct Pick {
    uint64_t input, output, needed, virt;
};

void pick(void *ctx) {
    Pick *p = static_cast<Pick *>(ctx);
    pick_kernel_addresses(p->input, &p->output, p->needed, &p->virt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return -1;
    Reader in{data, size};
    uint8_t flags = in.take<uint8_t>();
    uint64_t random = in.take<uint64_t>();
    Pick p;
    p.output = in.take<uint64_t>();
    // The image's own size: a few MiB up to the 1 GiB mapping it must fit.
    p.needed = (in.take<uint64_t>() % 0x3f000000) + 1;
    p.input = in.take<uint64_t>();
    uint32_t init_size = in.take<uint32_t>();
    p.virt = 0x1000000;
    uint64_t initrd_start = in.take<uint64_t>(), initrd_size = in.take<uint64_t>();
    uint8_t descriptor_choice = in.take<uint8_t>();

    static boot_params params;
    params = {};
    params.hdr.init_size = init_size;
    params.hdr.ramdisk_image = (uint32_t)initrd_start;
    params.ext_ramdisk_image = (uint32_t)(initrd_start >> 32);
    params.hdr.ramdisk_size = (uint32_t)initrd_size;
    params.ext_ramdisk_size = (uint32_t)(initrd_size >> 32);
    fuzz::physical_reset();
    fuzz::physical_lend(&params, sizeof params);

    bool efi = flags & 1;
    uint8_t region_count = in.take<uint8_t>() % 65;
    std::vector<Region> regions;
    for (uint8_t i = 0; i < region_count; i++) {
        Region r;
        r.type = in.take<uint32_t>() % 20;
        r.start = in.take<uint64_t>();
        r.size = in.take<uint64_t>();
        r.attribute = in.take<uint64_t>();
        regions.push_back(r);
    }
    if (efi) {
        static const uint32_t sizes[] = {48, 40, 0, 24, 56};
        uint32_t stride = sizes[descriptor_choice % 5];
        uint32_t room = stride < 40 ? 40 : stride;
        std::vector<uint8_t> map(regions.size() * room + 8, 0);
        for (size_t i = 0; i < regions.size(); i++) {
            put_u32(map, i * stride, regions[i].type);
            put_u64(map, i * stride + 8, regions[i].start);
            put_u64(map, i * stride + 24, regions[i].size);
            put_u64(map, i * stride + 32, regions[i].attribute);
        }
        uint32_t map_size = (uint32_t)(regions.size() * stride);
        // The block ends where the map does; a stride too small for the
        // descriptors' members leaves them nothing to read past it.
        if (map_size) fuzz::physical_place(EFI_MAP_ADDRESS, map.data(), map.size(), map_size);
        params.efi_info.efi_loader_signature = 0x34364c45;  // "EL64"
        params.efi_info.efi_memmap = (uint32_t)EFI_MAP_ADDRESS;
        params.efi_info.efi_memdesc_size = stride;
        params.efi_info.efi_memmap_size = map_size;
    } else {
        for (const Region &r : regions) {
            if (params.e820_entries == E820_TABLE_ENTRIES) break;
            params.e820_table[params.e820_entries++] = {r.start, r.size, r.type % 5};
        }
    }
    if (flags & 4) place_srat(in, params);
    place_nodes(in, params);
    std::string line((const char *)in.p, strnlen((const char *)in.p, in.left));
    uint64_t line_address = (uint64_t)(uintptr_t)line.c_str();
    params.hdr.cmd_line_ptr = (uint32_t)line_address;
    params.ext_cmd_line_ptr = (uint32_t)(line_address >> 32);

    boot_params_ptr = &params;
    boot_heap = {};
    boot_heap_setup();
    paging_geometry = {0, 39, 1};
    paging_geometry.five_level = (flags & 2) != 0;
    opt_efi_nosoftreserve = (flags & 8) != 0;
    host_cpu_reset();
    host_cpu_set_leaf(0, 0, {1, 0, 0, 0});
    host_cpu_set_leaf(1, 0, {0, 0, 1u << 30, 0});  // RDRAND
    host_cpu.rdrand_value = random;
    cpu_features = {};

    uint64_t before = p.output;
    if (fuzz::run_catching_halt(pick, &p)) abort();  // nothing here may stop the machine
    if (p.virt < 0x1000000 || p.virt % SLOT || p.virt + p.needed > 0x40000000) abort();

    // pick_kernel_addresses returns early on nokaslr; its state is then stale.
    bool walked = (params.hdr.loadflags & 2) != 0;
    if (walked) {
        uint64_t minimum = ((before < 0x20000000 ? before : 0x20000000) + SLOT - 1) & ~(SLOT - 1);
        std::vector<Range> ram = usable_ram(params, regions, efi);
        std::vector<Range> avoid = avoided(params);
        for (int i = 0; i < kaslr.area_count; i++) {
            const slot_area &a = kaslr.areas[i];
            if (!a.slot_count) abort();
            check_placement(a.address, p.needed, minimum, ram, avoid);
            check_placement(a.address + (a.slot_count - 1) * SLOT, p.needed, minimum, ram, avoid);
        }
        if (p.output != before) check_placement(p.output, p.needed, minimum, ram, avoid);
    } else if (p.output != before) {
        abort();
    }

    boot_params_ptr = nullptr;
    fuzz::physical_reset();
    return 0;
}

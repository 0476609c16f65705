// The unaccepted-memory table and its bitmap walk, on both sides: the
// firmware entry stub reuses the table an earlier stage installed or builds
// one for the unaccepted ranges of its memory map, records every unaccepted
// descriptor in it (note_unaccepted_range, as the e820 conversion calls it),
// and the decompressor accepts the ranges the kernel needs
// (accept_pending_range).
//
// Input: flags (bit 0: an earlier stage installed a table), that table's
// header (u32 version, u32 unit_bytes, u64 base, u64 bitmap_bytes), a
// descriptor count and that many descriptors {u32 type, u64 start, u64
// pages}, a count of pending ranges and that many {u64 start, u64 size},
// then the earlier table's bitmap bytes. The earlier table is a heap block of
// exactly 24 + bitmap_bytes bytes (a bitmap_bytes above 4096 is cut to
// 4088 plus its remainder modulo 8), so AddressSanitizer sees a walk past it.
//
// The platform is a fake TDX module that accepts every aligned page it is
// asked for, up to a budget per input (then it refuses, and the code under
// test stops the machine, which ends that step). After each step:
// - every page of a recorded descriptor is accepted or has its unit's bit set;
// - no bit of a unit that accept_pending_range covered is left set.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "efi/guids.h"
#include "kernel-image/core/cc/accept-memory.h"
#include "kernel-image/core/cc/cc-cpu-host.h"
#include "kernel-image/core/cpu-host.h"
#include "kernel-image/entry-stub/firmware-call.h"
#include "kernel-image/entry-stub/memory-map.h"
#include "kernel-image/entry-stub/unaccepted-memory.h"
#include "tests/fuzz/firmware-shim.h"
#include "tests/fuzz/input-reader.h"

namespace {

constexpr uint64_t PAGE = 0x1000;
constexpr uint32_t ACCEPT_BUDGET = 1 << 12;
constexpr uint64_t POOL_LIMIT = 1 << 20;

using Reader = fuzz::InputReader;

struct Fake {
    std::vector<std::pair<uint64_t, uint64_t>> accepted;  // [start, end), merged when adjacent
    uint32_t calls;
    std::vector<void *> installed;
} fake;

uint64_t tdcall(uint64_t leaf, tdx_call_args *args) {
    if (leaf != 6 || ++fake.calls > ACCEPT_BUDGET) return 0xc000000000000001ull;
    uint64_t address = args->rcx & ~(PAGE - 1);
    int level = (int)(args->rcx & 7);
    uint64_t size = level == 2 ? 0x40000000 : level == 1 ? 0x200000 : level == 0 ? PAGE : 0;
    if (!size || address % size || address + size < address) return 0xc000000000000001ull;
    if (!fake.accepted.empty() && fake.accepted.back().second == address)
        fake.accepted.back().second += size;
    else
        fake.accepted.push_back({address, address + size});
    return 0;
}

bool accepted(uint64_t page) {
    for (auto &r : fake.accepted)
        if (page >= r.first && page - r.first < r.second - r.first) return true;
    return false;
}

// A pool that, like a machine's memory, has an end.
EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
    if (size > POOL_LIMIT) return EFI_OUT_OF_RESOURCES;
    *buffer = malloc(size ? size : 1);
    memset(*buffer, 0xaf, size);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *, void *table) {
    fake.installed.push_back(table);
    return EFI_SUCCESS;
}

bool bit_set(const unaccepted_memory_table *t, uint64_t i) {
    return reinterpret_cast<const uint8_t *>(t->bitmap)[i / 8] >> (i % 8) & 1;
}

uint64_t coverage_units(const unaccepted_memory_table *t) {
    return t->bitmap_bytes > ~0ull / 8 ? ~0ull : t->bitmap_bytes * 8;
}

struct Range {
    uint64_t start, end;
};

void note(void *ctx) {
    const Range *r = static_cast<const Range *>(ctx);
    note_unaccepted_range(r->start, r->end);
}

void accept_pending(void *ctx) {
    const Range *r = static_cast<const Range *>(ctx);
    accept_pending_range(r->start, r->end);
}

// Each page of [start, end) is accepted, or its unit's bit is set. Checked at
// the first, the last and a few pages between.
void check_recorded(const unaccepted_memory_table *t, uint64_t start, uint64_t end) {
    if (end <= start) return;
    uint64_t pages = (end - start) / PAGE;
    const uint64_t picks[] = {0, 1, pages / 3, pages / 2, pages ? pages - 1 : 0};
    for (uint64_t k : picks) {
        if (k >= pages) continue;
        uint64_t page = start + k * PAGE;
        bool bit = false;
        if (t && page >= t->base) {
            uint64_t unit = (page - t->base) / t->unit_bytes;
            bit = unit < coverage_units(t) && bit_set(t, unit);
        }
        if (!bit && !accepted(page)) abort();
    }
}

void check_cleared(const unaccepted_memory_table *t, uint64_t start, uint64_t size) {
    uint64_t end = size > ~0ull - start ? ~0ull : start + size;
    if (end <= t->base || !size) return;
    uint64_t first = ((start > t->base ? start : t->base) - t->base) / t->unit_bytes;
    uint64_t e = end - t->base;
    uint64_t last = e / t->unit_bytes + (e % t->unit_bytes != 0);
    last = std::min(last, coverage_units(t));
    for (uint64_t i = first; i < last; i++)
        if (bit_set(t, i)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 + 24 + 1 + 32 * 20 + 1 + 16 * 16 + 4096 + 8) return -1;
    Reader in{data, size};
    uint8_t flags = in.take<uint8_t>();
    unaccepted_memory_table header;
    header.version = in.take<uint32_t>();
    header.unit_bytes = in.take<uint32_t>();
    header.base = in.take<uint64_t>();
    header.bitmap_bytes = in.take<uint64_t>();
    if (header.bitmap_bytes > 4096) header.bitmap_bytes = 4088 + header.bitmap_bytes % 8;

    uint8_t descriptors = in.take<uint8_t>() % 33;
    std::vector<uint8_t> map_storage(sizeof(boot_memmap_table) + 48 * (descriptors + 1), 0);
    auto *map = reinterpret_cast<boot_memmap_table *>(map_storage.data());
    map->DescriptorSize = 48;
    map->MemoryMapSize = 48 * descriptors;
    for (uint8_t i = 0; i < descriptors; i++) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = in.take<uint32_t>() % 16;
        // Firmware gives whole pages.
        d.PhysicalStart = in.take<uint64_t>() & ~(PAGE - 1);
        d.NumberOfPages = in.take<uint64_t>();
        memcpy(map->descriptors + i * 48, &d, sizeof d);
    }
    uint8_t pending_count = in.take<uint8_t>() % 17;
    std::vector<Range> pending;
    for (uint8_t i = 0; i < pending_count; i++) {
        uint64_t start = in.take<uint64_t>();
        pending.push_back({start, in.take<uint64_t>()});
    }

    host_cpu_reset();
    host_cpu_set_leaf(0x21, 0, {0, 0x65746e49, 0x20202020, 0x5844546c});  // "IntelTDX    "
    host_cc = {};
    host_cc.tdcall = tdcall;
    accept_platform = {};
    active_unaccepted_table = nullptr;
    fake.accepted.clear();
    fake.calls = 0;
    fake.installed.clear();

    EFI_SYSTEM_TABLE *st = fuzz::system_table();
    st->BootServices->AllocatePool = allocate_pool;
    st->BootServices->InstallConfigurationTable = install_configuration_table;
    system_table = st;
    firmware_is_native = 1;

    unaccepted_memory_table *earlier = nullptr;
    if (flags & 1) {
        earlier = static_cast<unaccepted_memory_table *>(malloc(sizeof header + header.bitmap_bytes));
        memcpy(earlier, &header, sizeof header);
        memset(earlier->bitmap, 0, header.bitmap_bytes);
        memcpy(earlier->bitmap, in.p, std::min<size_t>(in.left, header.bitmap_bytes));
        EFI_CONFIGURATION_TABLE entry = {UNACCEPTED_MEMORY_TABLE_GUID, earlier};
        fuzz::set_configuration_tables(&entry, 1);
    } else {
        fuzz::set_configuration_tables(nullptr, 0);
    }

    EFI_STATUS status = prepare_unaccepted_table(descriptors, map);
    if (status == EFI_UNSUPPORTED) {
        if (!earlier || unaccepted_table_is_usable(earlier)) abort();
    } else if (status == EFI_SUCCESS) {
        const unaccepted_memory_table *t = active_unaccepted_table;
        if (earlier && t != earlier) abort();
        for (uint8_t i = 0; i < descriptors; i++) {
            EFI_MEMORY_DESCRIPTOR d;
            memcpy(&d, map->descriptors + i * 48, sizeof d);
            if (d.Type != EfiUnacceptedMemoryType) continue;
            Range r = {d.PhysicalStart, d.PhysicalStart + d.NumberOfPages * PAGE};
            if (!fuzz::run_catching_halt(note, &r)) check_recorded(t, r.start, r.end);
        }
        if (t)
            for (Range &r : pending)
                if (!fuzz::run_catching_halt(accept_pending, &r)) check_cleared(t, r.start, r.end);
    }

    active_unaccepted_table = nullptr;
    for (void *table : fake.installed) free(table);
    fuzz::set_configuration_tables(nullptr, 0);
    free(earlier);
    return 0;
}

// Pool and page allocation over fixed host arenas, the memory map and the
// exit from boot services.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fakefw/internal.h"

namespace fakefw {

// Bounds are half-open, so this arena is 0x90000 bytes, or 144 pages of 4 KiB. It is the one arena
// that may be absent: map_arenas carries on without it, while the other two must map.
static constexpr UINT64 kLowBase = 0x10000, kLowEnd = 0xA0000;
// Written over pages and pool blocks as they are freed, so a stale read sees 0xDE bytes and not
// the old contents.
static constexpr UINT8 kFreedByte = 0xDE;
static constexpr UINT8 kCanaryByte = 0xC5;
// A block is laid out as header, data, canary. A request for 100 bytes allocates 132: the data
// starts at offset 16 and the canary at offset 116. Sixteen bytes of header also keep the data at
// the 16-byte alignment that malloc gives on 64-bit hosts.
static constexpr size_t kPoolHeader = 16, kPoolCanary = 16;
// Caps how many bytes each FreedBlock keeps, so that freeing a huge range does not double its
// memory.
static constexpr size_t kFreedCopyLimit = 64 * 1024;

// Succeeds only when the range sits exactly at base, because the addresses handed to the code
// under test are used directly as host pointers.
static bool map_fixed(UINT64 base, UINT64 end) {
    void *want = reinterpret_cast<void *>(base);
    // MAP_FIXED_NOREPLACE fails when something is already mapped there, where plain MAP_FIXED
    // would overwrite it. MAP_NORESERVE matters because an arena can span 3 GiB of which a test
    // touches little.
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE;
    // Executable so that a test can place a tiny entry routine in an image.
    void *got = mmap(want, end - base, PROT_READ | PROT_WRITE | PROT_EXEC, flags, -1, 0);
    // Some hosts refuse memory that is both writable and executable. The arena is then mapped
    // without execution, which is enough for tests that run nothing from it.
    if (got == MAP_FAILED && (errno == EACCES || errno == EPERM))
        got = mmap(want, end - base, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (got == MAP_FAILED) return false;
    if (got != want) {  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
        munmap(got, end - base);
        return false;
    }
    return true;
}

// The first candidate of each arena that the host lets us map. The second
// ones lie where AddressSanitizer leaves the address space to the program on
// x86-64: its shadow memory starts at 0x7FFF8000 and its protected gap ends
// below 16 TiB.
static const Arena kBelowCandidates[] = {{0x40000000, 0x100000000}, {0x40000000, 0x7FF00000}};
static const Arena kAboveCandidates[] = {{0x100000000, 0x140000000}, {0x200000000000, 0x200040000000}};

// Adds exactly one arena or aborts, so later code can count on one arena from each candidate pair.
static void map_first_candidate(FakeFirmware::State &s, const Arena (&candidates)[2]) {
    for (const Arena &a : candidates)
        if (map_fixed(a.base, a.end)) {
            s.arenas.push_back(a);
            return;
        }
    fprintf(stderr, "fakefw: cannot map a memory arena at 0x%llx-0x%llx or 0x%llx-0x%llx (%s)\n",
            (unsigned long long)candidates[0].base, (unsigned long long)candidates[0].end,
            (unsigned long long)candidates[1].base, (unsigned long long)candidates[1].end, strerror(errno));
    abort();
}

// The arenas must be pushed in ascending address order: free_ranges walks them backwards to get
// the highest gap first, and below_arena_end finds its arena by position.
void map_arenas(FakeFirmware::State &s) {
    s.low_mapped = map_fixed(kLowBase, kLowEnd);
    if (s.low_mapped) s.arenas.push_back({kLowBase, kLowEnd});
    map_first_candidate(s, kBelowCandidates);
    map_first_candidate(s, kAboveCandidates);
}

void unmap_arenas(FakeFirmware::State &s) {
    for (auto &a : s.arenas) munmap(reinterpret_cast<void *>(a.base), a.end - a.base);
    s.arenas.clear();
}

static bool valid_memory_type(EFI_MEMORY_TYPE type) {
    // The unsigned copy makes values from 0x80000000 up compare as large numbers, so they fall in
    // the accepted upper range.
    UINT32 t = type;
    if (t >= 0x70000000u) return true;  // OEM and OS ranges
    return t < EfiMaxMemoryType && t != EfiConventionalMemory && t != EfiPersistentMemory &&
           t != EfiUnacceptedMemoryType;
}

// Gives the test's fault hook the first say. A failure from the hook returns before the countdown
// below, so it does not use up a count.
static EFI_STATUS injected_failure(const AllocationRequest &request) {
    FakeMemory &m = fw().memory;
    if (m.fault) {
        EFI_STATUS status = m.fault(request);
        if (status != EFI_SUCCESS) return status;
    }
    // With a value of 3, two requests pass and the third fails. The counter then rests at 0, which
    // means disabled, so later requests succeed again.
    if (m.fail_nth_allocation != 0 && --m.fail_nth_allocation == 0) return EFI_OUT_OF_RESOURCES;
    return EFI_SUCCESS;
}

// Must run before the block is overwritten or released, since it reads the bytes the caller left
// there. A block of size 0 is recorded as zero, with empty contents.
static void record_freed(bool pool, UINT64 address, UINT64 size, EFI_MEMORY_TYPE type) {
    const UINT8 *p = reinterpret_cast<const UINT8 *>(address);
    FreedBlock block{pool, address, size, type, true, {}};
    // The scan covers the whole block, so was_zero also speaks for bytes beyond the part that is
    // copied.
    for (UINT64 i = 0; i < size; i++)
        if (p[i] != 0) {
            block.was_zero = false;
            break;
        }
    block.contents.assign(p, p + (size < kFreedCopyLimit ? size : kFreedCopyLimit));
    fw().memory.freed.push_back(std::move(block));
}

// ---- pages

// Free gaps of the arenas, highest first.
static std::vector<std::pair<UINT64, UINT64>> free_ranges(const FakeFirmware::State &s) {
    std::vector<std::pair<UINT64, UINT64>> out;
    for (auto a = s.arenas.rbegin(); a != s.arenas.rend(); ++a) {
        UINT64 top = a->end;
        // Finds the first allocation at or above the arena's end, so the walk starts with the one
        // before it. An allocation exactly at a->end belongs to the next arena, as the first
        // candidates touch at 4 GiB.
        auto it = s.pages.lower_bound(a->end);
        while (it != s.pages.begin()) {
            --it;
            // This allocation lies in a lower arena, whose own turn will handle it.
            if (it->first < a->base) break;
            UINT64 end = it->first + it->second.pages * EFI_PAGE_SIZE;
            if (end < top) out.push_back({end, top});
            top = it->first;
        }
        if (a->base < top) out.push_back({a->base, top});
    }
    return out;
}

// Does the placement for allocate_pages and for internal callers, without fault injection, type
// checks or counting. On failure *address is left as it was.
EFI_STATUS pages_alloc_internal(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                EFI_PHYSICAL_ADDRESS *address, bool internal) {
    FakeFirmware &f = fw();
    FakeFirmware::State &s = *f.state;
    // At most 2^40 pages of 4 KiB make 2^52 bytes, so the multiplication below cannot overflow.
    if (pages == 0 || pages > (UINT64)1 << 40) return EFI_OUT_OF_RESOURCES;
    UINT64 bytes = (UINT64)pages * EFI_PAGE_SIZE;
    UINT64 start = 0;
    bool found = false;
    if (type == AllocateAddress) {
        start = *address;
        if (start & (EFI_PAGE_SIZE - 1)) return EFI_NOT_FOUND;
        // The whole request has to fit in a single gap. The last condition rejects a start so high
        // that start + bytes wraps around.
        for (auto &r : free_ranges(s))
            if (start >= r.first && start + bytes <= r.second && start + bytes > start) found = true;
        if (!found) return EFI_NOT_FOUND;
    } else {
        UINT64 limit = type == AllocateMaxAddress ? *address : ~0ull;
        // The limit is the highest address the block may contain, so the exclusive top is limit +
        // 1 rounded down to a page: 0x9F800 gives 0x9F000, and 0xFFFFFFFF gives 0x100000000. The
        // all-ones limit is kept apart because adding 1 would wrap to 0.
        UINT64 top_allowed = limit == ~0ull ? ~0ull : ((limit + 1) & ~(UINT64)(EFI_PAGE_SIZE - 1));
        for (auto &r : free_ranges(s)) {
            UINT64 top = r.second < top_allowed ? r.second : top_allowed;
            if (top > r.first && top - r.first >= bytes) {
                // Takes the top of the highest gap that fits. A gap 0x30000-0xA0000 and a request
                // for 2 pages give 0x9E000.
                start = top - bytes;
                found = true;
                break;
            }
        }
        if (!found) return EFI_OUT_OF_RESOURCES;
    }
    s.pages[start] = {pages, memory_type, internal};
    // Each change to the bookkeeping moves the key, which makes a key from an earlier GetMemoryMap
    // stale for ExitBootServices.
    s.map_key++;
    // The test picks the fill byte, so code that relies on fresh memory being zero can be exposed.
    memset(reinterpret_cast<void *>(start), f.memory.fill_byte, bytes);
    *address = start;
    return EFI_SUCCESS;
}

// The range must lie inside one allocation, which free_pages checks first. Freeing from the middle
// splits it: of 10 pages at 0x100000, freeing 4 at 0x102000 leaves 2 pages at 0x100000 and 4 at
// 0x106000.
void pages_free_internal(EFI_PHYSICAL_ADDRESS address, UINTN pages) {
    FakeFirmware::State &s = *fw().state;
    // The entry before upper_bound is the last allocation that starts at or below address, so an
    // address in the middle of an allocation is found too.
    auto it = s.pages.upper_bound(address);
    if (it == s.pages.begin()) return;
    --it;
    UINT64 start = it->first;
    PageAllocation a = it->second;
    UINT64 end = start + a.pages * EFI_PAGE_SIZE;
    UINT64 free_end = address + (UINT64)pages * EFI_PAGE_SIZE;
    // The entry goes first, since the left remainder reuses its key. The copy in a keeps the type
    // and the internal flag for both remainders.
    s.pages.erase(it);
    if (start < address) s.pages[start] = {(address - start) / EFI_PAGE_SIZE, a.type, a.internal};
    if (free_end < end) s.pages[free_end] = {(end - free_end) / EFI_PAGE_SIZE, a.type, a.internal};
    memset(reinterpret_cast<void *>(address), kFreedByte, free_end - address);
    s.map_key++;
}

static EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                        EFI_PHYSICAL_ADDRESS *memory) {
    if (!enter_boot_service("AllocatePages")) return EFI_UNSUPPORTED;
    if (!memory || type >= MaxAllocateType || !valid_memory_type(memory_type)) return EFI_INVALID_PARAMETER;
    // Injection comes after the parameter checks, so an invalid call neither reaches the fault
    // hook nor uses up a count of fail_nth_allocation.
    EFI_STATUS status = injected_failure({false, type, memory_type, pages, *memory});
    if (status != EFI_SUCCESS) return status;
    status = pages_alloc_internal(type, memory_type, pages, memory, false);
    if (status == EFI_SUCCESS) fw().memory.allocations++;
    return status;
}

static EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    if (!enter_boot_service("FreePages")) return EFI_UNSUPPORTED;
    FakeFirmware::State &s = *fw().state;
    if (memory & (EFI_PAGE_SIZE - 1)) return EFI_INVALID_PARAMETER;
    UINT64 end = memory + (UINT64)pages * EFI_PAGE_SIZE;
    auto it = s.pages.upper_bound(memory);
    bool inside = false;
    if (it != s.pages.begin()) {
        --it;
        // Part of an allocation may be freed, but not a range across two of them, even when they
        // are adjacent. A zero page count and a wrapped end are refused as well.
        inside = pages > 0 && end > memory && end <= it->first + it->second.pages * EFI_PAGE_SIZE;
    }
    if (!inside) {
        char what[96];
        snprintf(what, sizeof what, "FreePages(0x%llx, %llu) of pages that are not allocated",
                 (unsigned long long)memory, (unsigned long long)pages);
        report_misuse(what);
        return EFI_NOT_FOUND;
    }
    // The contents are saved before pages_free_internal overwrites them. Internal pages stay out
    // of the freed list that tests inspect.
    if (!it->second.internal) record_freed(false, memory, end - memory, it->second.type);
    pages_free_internal(memory, pages);
    return EFI_SUCCESS;
}

// ---- pool

void *pool_alloc_internal(EFI_MEMORY_TYPE type, UINTN size) {
    FakeFirmware &f = fw();
    UINT8 *base = static_cast<UINT8 *>(malloc(kPoolHeader + size + kPoolCanary));
    if (!base) return nullptr;
    memcpy(base, "fakepool", 8);
    memcpy(base + 8, &size, sizeof size);
    UINT8 *p = base + kPoolHeader;
    memset(p, f.memory.fill_byte, size);
    memset(p + size, kCanaryByte, kPoolCanary);
    // In the sanitizer build a write beyond the block is reported where it
    // happens; elsewhere the canary check at FreePool finds it.
    ASAN_POISON_MEMORY_REGION(base, kPoolHeader);
    // Poisoning comes after the header and canary are written, because these writes would
    // otherwise be reported themselves.
    ASAN_POISON_MEMORY_REGION(p + size, kPoolCanary);
    // The key is the pointer given to the caller, so just the exact start of a block is accepted
    // by FreePool.
    f.state->pool[p] = {p, size, type};
    f.state->map_key++;
    return p;
}

static EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE pool_type, UINTN size, void **buffer) {
    if (!enter_boot_service("AllocatePool")) return EFI_UNSUPPORTED;
    if (!buffer || !valid_memory_type(pool_type)) return EFI_INVALID_PARAMETER;
    EFI_STATUS status = injected_failure({true, AllocateAnyPages, pool_type, size, 0});
    if (status != EFI_SUCCESS) return status;
    // Limits a request to 64 GiB, which also keeps the size sum in pool_alloc_internal from
    // wrapping. A larger request has already passed through injected_failure and so counts there.
    if (size > ((UINTN)1 << 36)) return EFI_OUT_OF_RESOURCES;
    void *p = pool_alloc_internal(pool_type, size);
    if (!p) return EFI_OUT_OF_RESOURCES;
    fw().memory.allocations++;
    *buffer = p;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI free_pool(void *buffer) {
    if (!enter_boot_service("FreePool")) return EFI_UNSUPPORTED;
    if (!buffer) return EFI_INVALID_PARAMETER;
    FakeFirmware::State &s = *fw().state;
    // Looks the pointer up without reading through it, so a stale or foreign pointer can be
    // reported without touching its memory. A second free lands here because the first one erased
    // the entry.
    auto it = s.pool.find(buffer);
    if (it == s.pool.end()) {
        char what[80];
        snprintf(what, sizeof what, "FreePool(%p) of memory that is not a live pool block", buffer);
        report_misuse(what);
        return EFI_INVALID_PARAMETER;
    }
    PoolBlock block = it->second;
    UINT8 *p = static_cast<UINT8 *>(buffer);
    // The header and canary must be readable again before the check below, and before the block
    // goes back to the heap.
    ASAN_UNPOISON_MEMORY_REGION(p - kPoolHeader, kPoolHeader);
    ASAN_UNPOISON_MEMORY_REGION(p + block.size, kPoolCanary);
    // Reports a damaged block once, at the first wrong byte, and then frees it as usual.
    for (size_t i = 0; i < kPoolCanary; i++)
        if (p[block.size + i] != kCanaryByte) {
            char what[96];
            snprintf(what, sizeof what, "pool block %p of %zu bytes was written beyond its end", buffer,
                     (size_t)block.size);
            report_misuse(what);
            break;
        }
    // Saving the contents has to come before the fill and before free, after which the bytes are
    // gone.
    record_freed(true, (UINT64)(uintptr_t)p, block.size, block.type);
    memset(p, kFreedByte, block.size);
    free(p - kPoolHeader);
    s.pool.erase(it);
    s.map_key++;
    return EFI_SUCCESS;
}

// ---- memory map

static std::vector<MapEntry> build_map(const FakeFirmware::State &s) {
    const UINT64 cacheable = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
    std::vector<MapEntry> entries;
    for (auto &r : free_ranges(s))
        entries.push_back({EfiConventionalMemory, r.first, (r.second - r.first) / EFI_PAGE_SIZE, cacheable});
    for (auto &p : s.pages) {
        UINT64 attribute = cacheable;
        if (p.second.type == EfiRuntimeServicesCode || p.second.type == EfiRuntimeServicesData)
            attribute |= EFI_MEMORY_RUNTIME;
        entries.push_back({p.second.type, p.first, p.second.pages, attribute});
    }
    for (auto &e : s.extra_map) entries.push_back(e);
    // Merging compares an entry only with the one before it, so the entries must be in address
    // order.
    std::sort(entries.begin(), entries.end(), [](const MapEntry &a, const MapEntry &b) { return a.start < b.start; });
    std::vector<MapEntry> merged;
    for (auto &e : entries) {
        if (!merged.empty()) {
            MapEntry &last = merged.back();
            // Joins neighbours of equal type and attributes: 2 pages at 0x10000 followed by 3 at
            // 0x12000 become 5 pages at 0x10000. Separate allocations can therefore share one
            // descriptor.
            if (last.type == e.type && last.attribute == e.attribute &&
                last.start + last.pages * EFI_PAGE_SIZE == e.start) {
                last.pages += e.pages;
                continue;
            }
        }
        merged.push_back(e);
    }
    return merged;
}

static EFI_STATUS EFIAPI get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key,
                                        UINTN *descriptor_size, UINT32 *descriptor_version) {
    if (!enter_boot_service("GetMemoryMap")) return EFI_UNSUPPORTED;
    FakeFirmware &f = fw();
    if (!map_size) return EFI_INVALID_PARAMETER;
    // The stride is set by the test and may exceed sizeof(EFI_MEMORY_DESCRIPTOR), which catches
    // callers that index the map as a plain array. It must not be smaller, as each entry is copied
    // whole.
    UINT32 stride = f.memory.descriptor_size;
    // Filled in before the size check, so a first call with a size of 0 already learns the stride
    // along with the needed size. The key is given only on success.
    if (descriptor_size) *descriptor_size = stride;
    if (descriptor_version) *descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
    std::vector<MapEntry> entries = build_map(*f.state);
    UINTN needed = entries.size() * stride;
    if (*map_size < needed) {
        *map_size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!map) return EFI_INVALID_PARAMETER;
    UINT8 *out = reinterpret_cast<UINT8 *>(map);
    // Clears the padding between the end of each descriptor and the next stride as well.
    memset(out, 0, needed);
    for (size_t i = 0; i < entries.size(); i++) {
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = entries[i].type;
        d.PhysicalStart = entries[i].start;
        d.NumberOfPages = entries[i].pages;
        d.Attribute = entries[i].attribute;
        memcpy(out + i * stride, &d, sizeof d);
    }
    *map_size = needed;
    if (map_key) *map_key = f.state->map_key;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE image_handle, UINTN map_key) {
    if (!enter_boot_service("ExitBootServices")) return EFI_UNSUPPORTED;
    FakeFirmware &f = fw();
    f.exit_boot_services_calls++;
    if (f.exit_boot_services_failures > 0 || map_key != f.state->map_key) {
        if (f.exit_boot_services_failures > 0) {
            f.exit_boot_services_failures--;
            f.state->map_key++;
        }
        f.exit_boot_services_failed = true;
        return EFI_INVALID_PARAMETER;
    }
    signal_exit_boot_services_events();
    f.boot_services_exited = true;
    return EFI_SUCCESS;
}

static void EFIAPI copy_mem(void *destination, const void *source, UINTN length) {
    // CopyMem has no status to return, so the result is ignored and the copy is done either way.
    // memmove allows the ranges to overlap.
    enter_boot_service("CopyMem");
    memmove(destination, source, length);
}

static void EFIAPI set_mem(void *buffer, UINTN size, UINT8 value) {
    enter_boot_service("SetMem");
    // SetMem takes the size before the value, the reverse of memset.
    memset(buffer, value, size);
}

static EFI_STATUS EFIAPI calculate_crc32(const void *data, UINTN size, UINT32 *crc) {
    if (!enter_boot_service("CalculateCrc32")) return EFI_UNSUPPORTED;
    if (!data || !crc || size == 0) return EFI_INVALID_PARAMETER;
    *crc = crc32(data, size);
    return EFI_SUCCESS;
}

void init_memory_services(EFI_BOOT_SERVICES &bs) {
    bs.AllocatePages = allocate_pages;
    bs.FreePages = free_pages;
    bs.GetMemoryMap = get_memory_map;
    bs.AllocatePool = allocate_pool;
    bs.FreePool = free_pool;
    bs.ExitBootServices = exit_boot_services;
    bs.CopyMem = copy_mem;
    bs.SetMem = set_mem;
    bs.CalculateCrc32 = calculate_crc32;
}

// ---- FakeMemory, seen from the test

std::vector<PoolBlock> FakeMemory::live_pool() const {
    std::vector<PoolBlock> out;
    for (auto &entry : fw().state->pool) out.push_back(entry.second);
    return out;
}

// Leaves out internal pages, so live_page_count and leak_report leave them out too. The count is
// of allocations, not of single pages.
std::vector<PageBlock> FakeMemory::live_pages() const {
    std::vector<PageBlock> out;
    for (auto &entry : fw().state->pages)
        if (!entry.second.internal) out.push_back({entry.first, (UINTN)entry.second.pages, entry.second.type});
    return out;
}

size_t FakeMemory::live_pool_count() const { return fw().state->pool.size(); }
size_t FakeMemory::live_page_count() const { return live_pages().size(); }

// Empty when no pool block or non-internal page allocation is live and each image was started or
// unloaded, so a test can compare it with an empty string.
std::string FakeMemory::leak_report() const {
    std::string out;
    char line[128];
    for (auto &b : live_pool()) {
        snprintf(line, sizeof line, "pool %p: %zu bytes of type %u\n", b.address, (size_t)b.size, b.type);
        out += line;
    }
    for (auto &b : live_pages()) {
        snprintf(line, sizeof line, "pages 0x%llx: %zu pages of type %u\n", (unsigned long long)b.address,
                 (size_t)b.pages, b.type);
        out += line;
    }
    for (auto &image : fw().images)
        if (!image->unloaded && !image->started) {
            snprintf(line, sizeof line, "image %p: loaded and never started or unloaded\n", image->handle);
            out += line;
        }
    return out;
}

// Adds a descriptor to the reported map and nothing more: free_ranges does not look at extra_map,
// so the range is not reserved. An overlap with other entries is not checked.
void FakeMemory::add_map_entry(EFI_MEMORY_TYPE type, UINT64 start, UINT64 pages, UINT64 attribute) {
    fw().state->extra_map.push_back({type, start, pages, attribute});
    fw().state->map_key++;
}

bool FakeMemory::low_arena_mapped() const { return fw().state->low_mapped; }
UINT64 FakeMemory::below_arena_end() const {
    FakeFirmware::State &s = *fw().state;
    // Relies on the push order in map_arenas: this arena is second when the low one was mapped and
    // first otherwise.
    return s.arenas[s.low_mapped ? 1 : 0].end;
}
UINTN FakeMemory::map_key() const { return fw().state->map_key; }
// Makes keys already handed out stale without changing the layout, as if something had allocated
// in between.
void FakeMemory::touch_map() { fw().state->map_key++; }

}  // namespace fakefw

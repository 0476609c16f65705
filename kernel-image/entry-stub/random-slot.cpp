/*
 * Picks a random aligned address in free memory and allocates it. A first pass over a scratch
 * memory map counts the slots of each descriptor, the random number is scaled to an index into
 * their total, and a second pass walks down to the descriptor holding that index. Both passes must
 * use the same size, alignment and bounds, or index and counts would disagree.
 */
#include "random-slot.h"

#include "boot-services.h"
#include "core/kaslr.h"
#include "memory-map.h"
#include "pool.h"

// Both helpers need a power-of-two alignment: 0x201000 rounded up to 0x200000 gives 0x400000.
static uint64_t round_up(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }
static uint64_t round_down(uint64_t value, uint64_t alignment) { return value & ~(alignment - 1); }

// First slot address of a descriptor and its slot count (0: none).
struct slot_range {
    uint64_t first;
    uint64_t count;
};

static slot_range descriptor_slots(const EFI_MEMORY_DESCRIPTOR *d, uint64_t size, uint64_t alignment, uint64_t minimum,
                                   uint64_t maximum) {
    slot_range none = {0, 0};
    if (d->Type != EfiConventionalMemory) return none;
    if (d->Attribute & EFI_MEMORY_HOT_PLUGGABLE) return none;
    if ((d->Attribute & EFI_MEMORY_SP) && honour_soft_reserved()) return none;
    if (d->NumberOfPages == 0) return none;  // its "last byte" would wrap below its start
    uint64_t last = d->PhysicalStart + d->NumberOfPages * EFI_PAGE_SIZE - 1;
    if (last > maximum) last = maximum;
    // Keeps last - size + 1 from wrapping below zero.
    if (last < size) return none;
    uint64_t first = round_up(d->PhysicalStart > minimum ? d->PhysicalStart : minimum, alignment);
    uint64_t top = round_down(last - size + 1, alignment);
    if (top < first) return none;
    // With size 0x1000000, alignment 0x200000 and a region from 0x1000000 to 0x3ffffff, top is
    // 0x3000000 and the count 0x2000000 / 0x200000 + 1 = 17.
    return slot_range{first, (top - first) / alignment + 1};
}

// (total × random) >> 32 without overflowing 64 bits.
static uint64_t scale_by_random(uint64_t total, uint32_t random) {
    // The result is below total whenever total is not zero: 17 slots and random 0x80000000 give
    // index 8.
    return (total >> 32) * random + (((total & 0xffffffffull) * random) >> 32);
}

EFI_STATUS place_at_random_slot(uint64_t size, uint64_t alignment, uint64_t *address, uint32_t random,
                                EFI_MEMORY_TYPE memory_type, uint64_t minimum, uint64_t maximum) {
    boot_memmap_table *map = nullptr;
    EFI_STATUS status = fetch_memory_map(&map, false);
    if (status != EFI_SUCCESS) return status;

    if (alignment < EFI_PAGE_SIZE) alignment = EFI_PAGE_SIZE;
    // Keeps address 0 from being a slot.
    if (minimum == 0) minimum = alignment;
    size = round_up(size, EFI_PAGE_SIZE);

    // The slot count of each descriptor is kept in the scratch copy's VirtualStart.
    uint64_t count = memmap_descriptor_count(map);
    uint64_t total = 0, reliable_total = 0;
    for (uint64_t i = 0; i < count; i++) {
        EFI_MEMORY_DESCRIPTOR *d = memmap_descriptor(map, i);
        // Overwriting VirtualStart is harmless to the second pass, as descriptor_slots does not
        // read it.
        d->VirtualStart = descriptor_slots(d, size, alignment, minimum, maximum).count;
        total += d->VirtualStart;
        if (d->Attribute & EFI_MEMORY_MORE_RELIABLE) reliable_total += d->VirtualStart;
    }
    bool reliable_only = reliable_total != 0;
    if (reliable_only) total = reliable_total;

    uint64_t target = scale_by_random(total, random);
    // Stays the result when no descriptor has a slot: target is then 0 and every count is 0, so
    // each one is passed over.
    status = EFI_OUT_OF_RESOURCES;
    for (uint64_t i = 0; i < count; i++) {
        const EFI_MEMORY_DESCRIPTOR *d = memmap_descriptor(map, i);
        if (reliable_only && !(d->Attribute & EFI_MEMORY_MORE_RELIABLE)) continue;
        // With counts 3 and 5 and target 4, the first descriptor leaves 1, which is the second
        // slot of the next.
        if (target >= d->VirtualStart) {
            target -= d->VirtualStart;
            continue;
        }
        uint64_t slot = descriptor_slots(d, size, alignment, minimum, maximum).first + target * alignment;
        // Asks for exactly this address; a refusal is returned without trying another slot.
        status = fw_allocate_pages(AllocateAddress, memory_type, size / EFI_PAGE_SIZE, &slot);
        if (status == EFI_SUCCESS) *address = slot;
        break;
    }
    release_pool_ptr(&map);
    return status;
}

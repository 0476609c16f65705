// The fuzz targets' physical memory: see physical-memory-model.h.
#include "physical-memory-model.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <vector>

#include "kernel-image/core/physical-memory.h"

namespace fuzz {
namespace {

struct Piece {
    uint64_t size;
    std::unique_ptr<uint8_t[]> owned;  // empty for a lent host object
    uint8_t *bytes;
};

// By start address.
std::map<uint64_t, Piece> &pieces() {
    static std::map<uint64_t, Piece> instance;
    return instance;
}

// Larger than any one read of the core (the 0xc10-byte CPUID page copy).
constexpr size_t ABSENT_SIZE = 0x2000;
uint8_t absent[ABSENT_SIZE];

const std::pair<const uint64_t, Piece> *containing(uint64_t address) {
    auto &all = pieces();
    auto it = all.upper_bound(address);
    if (it == all.begin()) return nullptr;
    --it;
    if (address - it->first >= it->second.size) return nullptr;
    return &*it;
}

}  // namespace

void physical_reset() { pieces().clear(); }

static bool free_for(uint64_t address, size_t size) {
    if (!size || address + size < address) return false;
    auto &all = pieces();
    auto next = all.lower_bound(address);
    if (next != all.end() && next->first < address + size) return false;
    if (next != all.begin()) {
        auto previous = std::prev(next);
        if (previous->first + previous->second.size > address) return false;
    }
    return true;
}

bool physical_place(uint64_t address, const void *bytes, size_t available, size_t size) {
    if (!free_for(address, size)) return false;
    Piece piece{size, std::unique_ptr<uint8_t[]>(new uint8_t[size]), nullptr};
    piece.bytes = piece.owned.get();
    memset(piece.bytes, 0, size);
    if (available) memcpy(piece.bytes, bytes, available < size ? available : size);
    pieces().emplace(address, std::move(piece));
    return true;
}

bool physical_map(uint64_t address, void *bytes, size_t size) {
    if (!free_for(address, size)) return false;
    pieces().emplace(address, Piece{size, nullptr, static_cast<uint8_t *>(bytes)});
    return true;
}

bool physical_lend(const void *host, size_t size) {
    return physical_map((uint64_t)(uintptr_t)host, const_cast<void *>(host), size);
}

uint8_t *physical_piece(uint64_t address) {
    auto *found = containing(address);
    return found ? found->second.bytes + (address - found->first) : nullptr;
}

bool physical_covered(uint64_t address, uint64_t size) {
    auto *found = containing(address);
    return found && size <= found->second.size - (address - found->first);
}

}  // namespace fuzz

uint8_t *physical_bytes(uint64_t address) {
    if (uint8_t *p = fuzz::physical_piece(address)) return p;
    // Its head is cleared each time: code under test may store a field where
    // nothing lies (a walk's link). Nothing stores further in.
    memset(fuzz::absent, 0, 64);
    return fuzz::absent;
}

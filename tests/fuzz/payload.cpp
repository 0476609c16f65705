// The kernel image's payload decoder: one zstd frame and its length trailer,
// decoded, placed and relocated by unpack_payload. The frame is the input
// less its 4-byte trailer, here as in the decoder.
//
// The decoded ELF is a build product inside the signed image, and the
// decoder trusts what the image builder verified about it: the program
// headers and every LOAD segment's bytes and destination lie inside the
// decoded ELF, which the relocation lists follow, each ending in a zero word.
// Inputs whose frame decodes to anything else are skipped, as the builder
// refuses them; frames that do not decode go to the decoder as they are.
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <zstd.h>

#include <vector>

#include "kernel-image/core/heap.h"
#include "kernel-image/core/unpack.h"
#include "tests/fuzz/firmware-shim.h"

namespace {

constexpr uint32_t DECODED_MAX = 4u << 20;

uint64_t read_le(const uint8_t *p, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; i--) v = v << 8 | p[i];
    return v;
}

// Where the relocation lists begin, walking down from the end as the decoder
// does, or 0 when a list lacks its zero word.
uint64_t relocation_tail_start(const std::vector<uint8_t> &decoded) {
    int64_t at = (int64_t)decoded.size() - 4;
    for (int list = 0; list < 2; list++)
        for (;; at -= 4) {
            if (at < 0) return 0;
            if (read_le(&decoded[(size_t)at], 4) == 0) {
                at -= 4;
                break;
            }
        }
    return (uint64_t)(at + 4);
}

// What the image builder guarantees of a decoded payload.
bool builder_accepts(const std::vector<uint8_t> &decoded, uint64_t *body_end) {
    uint64_t end = relocation_tail_start(decoded);
    if (end < 64) return false;
    const uint8_t *elf = decoded.data();
    uint64_t phoff = read_le(elf + 0x20, 8), phnum = read_le(elf + 0x38, 2);
    if (phoff > end || phnum * 56 > end - phoff) return false;
    for (uint64_t i = 0; i < phnum; i++) {
        const uint8_t *ph = elf + phoff + i * 56;
        if (read_le(ph, 4) != 1) continue;
        uint64_t offset = read_le(ph + 0x08, 8), paddr = read_le(ph + 0x18, 8), filesz = read_le(ph + 0x20, 8);
        if (offset > end || filesz > end - offset) return false;
        if (paddr < KERNEL_LINK_PHYSICAL || paddr - KERNEL_LINK_PHYSICAL > end ||
            filesz > end - (paddr - KERNEL_LINK_PHYSICAL))
            return false;
    }
    *body_end = end;
    return true;
}

void ignore_error(const char *) {}

struct Unpack {
    packed_kernel kernel;
    uint8_t *output;
    uint64_t virt;
};

void run_unpack(void *context) {
    Unpack *u = (Unpack *)context;
    unpack_payload(u->kernel, (uint64_t)(uintptr_t)u->output, u->virt, ignore_error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return -1;
    uint32_t trailer = (uint32_t)read_le(data + size - 4, 4);
    if (trailer == 0 || trailer > DECODED_MAX) return -1;
    std::vector<uint8_t> payload(data, data + size);

    std::vector<uint8_t> decoded(trailer);
    size_t frame = ZSTD_findFrameCompressedSize(payload.data(), size - 4);
    size_t n = ZSTD_isError(frame) ? frame : ZSTD_decompress(decoded.data(), trailer, payload.data(), frame);
    uint64_t body_end = 0;
    if (!ZSTD_isError(n) && (n != trailer || !builder_accepts(decoded, &body_end))) return -1;

    for (uint64_t virt : {KERNEL_LINK_PHYSICAL, KERNEL_LINK_PHYSICAL + 0x3200000}) {
        // A fresh heap each time: a halt leaves its blocks behind.
        boot_heap = boot_heap_state{};
        std::vector<uint8_t> output(trailer);
        uint32_t limit = body_end ? (uint32_t)body_end - 1 : 0;
        Unpack u = {{payload.data(), (uint32_t)size, trailer, limit}, output.data(), virt};
        fuzz::run_catching_halt(run_unpack, &u);
    }
    return 0;
}

#include "unpack.h"

#include <zstd.h>

#include "console.h"
#include "heap.h"
#include "mem.h"

namespace {

constexpr uint32_t ELF_HEADER_BYTES = 64;
constexpr uint32_t PROGRAM_HEADER_BYTES = 56;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t LENGTH_TRAILER_BYTES = 4;
const char OUT_OF_MEMORY[] = "Out of memory while allocating zstd_dctx";

// zstd's error results are the top 120 values of the unsigned range.
bool is_zstd_error(uint64_t result) { return result > (uint64_t)-120; }

// The decoded data has no alignment guarantees.
uint16_t load16(const uint8_t *p) {
    uint16_t v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}
uint32_t load32(const uint8_t *p) {
    uint32_t v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}
uint64_t load64(const uint8_t *p) {
    uint64_t v;
    __builtin_memcpy(&v, p, sizeof(v));
    return v;
}
void store32(uint8_t *p, uint32_t v) { __builtin_memcpy(p, &v, sizeof(v)); }
void store64(uint8_t *p, uint64_t v) { __builtin_memcpy(p, &v, sizeof(v)); }

// Walks one relocation list downwards from `entry` until its zero word and
// returns the address just below that word. Every byte of each named field
// must lie within output ... output + limit, the limit being the last byte of
// the kernel's initialised data (the builder stores that end − 1). Testing
// only the field's start against the limit, as the range rule is sometimes
// put, would apply a field that starts at the limit byte and write 3 or 7
// bytes past it, outside every placed segment; the build never emits such a
// relocation, so only a damaged or crafted list has one, and it halts.
template <uint32_t Width>
const uint8_t *apply_relocations(const uint8_t *entry, uint8_t *output, uint32_t limit, uint64_t delta,
                                 const char *out_of_range) {
    // The width selects how many bytes each entry patches. With a limit of 0x1000, an 8-byte field
    // may start at 0xff9, since 0xff9 + 7 is 0x1000, but not at 0xffa.
    for (;; entry -= 4) {
        int32_t e = (int32_t)load32(entry);
        // The lists lie back to back, so the word below the terminator is the first entry of the
        // next list.
        if (e == 0) return entry - 4;
        int64_t offset = (int64_t)e + (int64_t)RELOCATION_BIAS;
        if (offset < 0 || (uint64_t)offset + Width - 1 > limit) report_fatal_error(out_of_range);
        uint8_t *field = output + offset;
        if (Width == 4)
            store32(field, load32(field) + (uint32_t)delta);
        else
            store64(field, load64(field) + delta);
    }
}

}  // namespace

int64_t report_zstd_failure(uint64_t result, unpack_error_callback error_cb) {
    // The low half of the result holds the negated code: (uint64_t)-20 ends in 0xffffffec, which
    // reads as -20 and gives 20.
    int32_t error = -(int32_t)(uint32_t)result;
    const char *message;
    switch (error) {
    case 64:
        message = "ZSTD decompressor ran out of memory";
        break;
    case 10:
        message = "Input is not in the ZSTD format (wrong magic bytes)";
        break;
    case 20:
    case 22:
    case 70:
        message = "ZSTD-compressed data is corrupt";
        break;
    default:
        message = "ZSTD-compressed data is probably corrupt";
        break;
    }
    error_cb(message);
    return -1;
}

int64_t unpack_payload(const packed_kernel &kernel, uint64_t output, uint64_t virt, unpack_error_callback error_cb) {
    // The firmware path gets here without the decompressor main flow having
    // set up the heap.
    if (!boot_heap.start) boot_heap_setup();
    uint64_t capacity = kernel.unpacked_length ? kernel.unpacked_length : ~output;
    uint8_t *out = (uint8_t *)(uintptr_t)output;

    void *workspace = boot_heap_alloc((int32_t)ZSTD_WORKSPACE_SIZE);
    if (!workspace) {
        error_cb(OUT_OF_MEMORY);
        return -1;
    }
    ZSTD_DCtx *dctx = ZSTD_initStaticDCtx(workspace, ZSTD_WORKSPACE_SIZE);
    if (!dctx) {
        error_cb(OUT_OF_MEMORY);
        boot_heap_release(workspace);
        return -1;
    }
    // The frame is all but the length trailer: a frame that would reach into
    // the trailer is a truncated one.
    uint32_t frame_bytes = kernel.packed_length > LENGTH_TRAILER_BYTES ? kernel.packed_length - LENGTH_TRAILER_BYTES
                                                                       : 0;
    uint64_t result = ZSTD_findFrameCompressedSize(kernel.payload, frame_bytes);
    if (!is_zstd_error(result)) result = ZSTD_decompressDCtx(dctx, out, capacity, kernel.payload, result);
    if (is_zstd_error(result)) {
        report_zstd_failure(result, error_cb);
        boot_heap_release(workspace);
        return -1;
    }
    boot_heap_release(workspace);
    // Only what the frame wrote may be read as the ELF header.
    if (result < ELF_HEADER_BYTES) report_fatal_error("Kernel is not a valid ELF file");

    // Private copies of the headers: moving segments may overwrite them.
    uint8_t elf[ELF_HEADER_BYTES];
    kernel_memcpy(elf, out, sizeof(elf));
    if (elf[0] != 0x7f || elf[1] != 'E' || elf[2] != 'L' || elf[3] != 'F')
        report_fatal_error("Kernel is not a valid ELF file");
    uint64_t e_entry = load64(elf + 0x18), e_phoff = load64(elf + 0x20);
    uint16_t e_phnum = load16(elf + 0x38);

    uint8_t *phdrs = (uint8_t *)boot_heap_alloc((int32_t)(e_phnum * PROGRAM_HEADER_BYTES));
    if (!phdrs) report_fatal_error("Failed to allocate space for phdrs");
    kernel_memcpy(phdrs, out + e_phoff, e_phnum * PROGRAM_HEADER_BYTES);

    for (uint32_t i = 0; i < e_phnum; i++) {
        const uint8_t *ph = phdrs + i * PROGRAM_HEADER_BYTES;
        if (load32(ph) != PT_LOAD) continue;
        if (load64(ph + 0x30) & LOAD_SEGMENT_ALIGN_MASK)
            report_fatal_error("Alignment of LOAD segment isn't multiple of 2MB");
        kernel_memmove(out + (load64(ph + 0x18) - KERNEL_LINK_PHYSICAL), out + load64(ph + 0x08), load64(ph + 0x20));
    }
    boot_heap_release(phdrs);

    int64_t entry = (int64_t)(e_entry - KERNEL_LINK_PHYSICAL);
    uint64_t delta = virt - KERNEL_LINK_PHYSICAL;
    if (delta == 0) return entry;

    const uint8_t *list = out + kernel.unpacked_length - 4;
    list = apply_relocations<4>(list, out, kernel.relocation_limit, delta, "32-bit relocation outside of kernel!\n");
    apply_relocations<8>(list, out, kernel.relocation_limit, delta, "64-bit relocation outside of kernel!\n");
    return entry;
}

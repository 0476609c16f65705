// The stub's PE lookups over an image file: the header checks, the unified
// sections of the base and of every profile, the kernel image's .compat
// record, and the lookup over a loaded image whose SizeOfImage the buffer
// holds.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "boot/kernel-start.h"
#include "boot/pe.h"
#include "boot/util.h"
#include "tests/fuzz/firmware-shim.h"

static void locate_every_profile(const PeSectionHeader *table, size_t n, uint64_t base, uint64_t image_size) {
    SectionSpan sections[UNIFIED_SECTION_COUNT] = {};
    pe_locate_profile_sections(table, n, PROFILE_BASE, base, image_size, sections);
    for (uint32_t profile = 0; profile < 64; profile++) {
        SectionSpan profile_sections[UNIFIED_SECTION_COUNT] = {};
        if (pe_locate_profile_sections(table, n, profile, base, image_size, profile_sections) != EFI_SUCCESS) break;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ST = fuzz::system_table();
    BS = ST->BootServices;
    RT = ST->RuntimeServices;

    // A private copy: ASan then bounds the image exactly, and lookups that
    // take the buffer as a loaded image see its real end.
    std::vector<uint8_t> image(data, data + size);
    if (image.empty()) return 0;
    const uint8_t *buffer = image.data();

    for (bool allow_compatibility : {false, true}) {
        const PeFileHeader *pe = NULL;
        const PeSectionHeader *table = NULL;
        size_t n = 0;
        if (pe_section_table_from_buffer(buffer, size, allow_compatibility, &pe, &table, &n) != EFI_SUCCESS) continue;

        // As the stub reads an image file (the kernel image in .orvix).
        SectionSpan kernel[KERNEL_SECTION_COUNT] = {};
        pe_locate_sections(table, n, kernel_sections, (uint64_t)(uintptr_t)buffer, size, kernel);
        const SectionSpan &compat = kernel[KERNEL_SECTION_COMPAT];
        if (compat.memory_size > 0) compat_entry_point(buffer + compat.memory_offset, compat.memory_size);
        locate_every_profile(table, n, (uint64_t)(uintptr_t)buffer, size);

        // As the stub reads a loaded image: firmware guarantees SizeOfImage.
        if (!allow_compatibility && pe->SizeOfImage <= size) {
            SectionSpan sections[UNIFIED_SECTION_COUNT] = {};
            pe_memory_locate_sections(buffer, unified_sections, sections);
        }
    }
    return 0;
}

// PE header checks, section lookup by name and the profile slices of a section
// table.
#include "boot/pe.h"

#include "boot/chid.h"
#include "boot/devicetree.h"
#include "boot/log.h"
#include "boot/util.h"

// In UnifiedSection order.
const char *const unified_sections[UNIFIED_SECTION_COUNT + 1] = {
    ".orvix", ".osrel",  ".cmdline", ".initrd",  ".ucode",   ".splash", ".dtb", ".uname",
    ".sbat",  ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids",  NULL,
};
static_assert(sizeof(unified_sections) / sizeof(unified_sections[0]) == UNIFIED_SECTION_COUNT + 1);

// The NULL ends the search loops, and a name's index here is its index in the caller's sections
// array.
const char *const kernel_sections[KERNEL_SECTION_COUNT + 1] = {
    ".compat",
    NULL,
};

// .profile and .dtbauto have exactly 8 characters and fill the name field of a header without a
// NUL, so names are compared with pe_section_name_equal and not as C strings.
static const char SECTION_NAME_PROFILE[] = ".profile";
static const char SECTION_NAME_DTBAUTO[] = ".dtbauto";
static const char SECTION_NAME_HWIDS[] = ".hwids";

// Reads only the fixed fields of the PE header, so the caller must know that these are readable. A
// Machine of 0 passes only with allow_compatibility.
bool verify_pe(const DosFileHeader *dos, const PeFileHeader *pe, bool allow_compatibility) {
    stub_assert(dos);
    stub_assert(pe);

    if (pe->Magic[0] != 'P' || pe->Magic[1] != 'E' || pe->Magic[2] != 0 || pe->Magic[3] != 0) return false;
    if (!(pe->Machine == PE_MACHINE_X64 || (pe->Machine == 0 && allow_compatibility))) return false;
    // A header that passes thus has at least one section.
    if (pe->NumberOfSections == 0) return false;
    return pe->OptionalHeaderMagic == PE_OPTIONAL_MAGIC_PE32 || pe->OptionalHeaderMagic == PE_OPTIONAL_MAGIC_PE32PLUS;
}

// The PE header may not overlap the DOS header. There is no upper limit here, because the size of
// the data is not known.
static bool dos_header_is_valid(const DosFileHeader *dos) {
    return dos->Magic[0] == 'M' && dos->Magic[1] == 'Z' && dos->ExeHeader >= sizeof(DosFileHeader);
}

// Takes no size and so cannot check bounds: base must be an image whose headers are in memory. The
// results are written only on success.
EFI_STATUS pe_section_table_from_base(const void *base, const PeSectionHeader **ret_section_table,
                                      size_t *ret_n_section_table, uint64_t *ret_image_size) {
    stub_assert(base);
    stub_assert(ret_section_table);
    stub_assert(ret_n_section_table);

    const DosFileHeader *dos = (const DosFileHeader *)base;
    if (!dos_header_is_valid(dos)) return EFI_LOAD_ERROR;

    const PeFileHeader *pe = (const PeFileHeader *)((const uint8_t *)base + dos->ExeHeader);
    if (!verify_pe(dos, pe, /* allow_compatibility= */ false)) return EFI_LOAD_ERROR;

    *ret_section_table = (const PeSectionHeader *)((const uint8_t *)pe + PE_SECTION_TABLE_OFFSET(pe));
    *ret_n_section_table = pe->NumberOfSections;
    if (ret_image_size) *ret_image_size = pe->SizeOfImage;
    return EFI_SUCCESS;
}

// The counterpart for file contents. Each check makes the next read possible: DOS header, PE
// header, then the section table, whose place depends on the PE header.
EFI_STATUS pe_section_table_from_buffer(const void *buffer, uint64_t size, bool allow_compatibility,
                                        const PeFileHeader **ret_pe, const PeSectionHeader **ret_section_table,
                                        size_t *ret_n_section_table) {
    stub_assert(buffer);
    stub_assert(ret_section_table);
    stub_assert(ret_n_section_table);

    // A file's headers are not trusted to fit the file: check each read first.
    if (size < sizeof(DosFileHeader)) return EFI_LOAD_ERROR;
    const DosFileHeader *dos = (const DosFileHeader *)buffer;
    if (!dos_header_is_valid(dos)) return EFI_LOAD_ERROR;
    // The sum is done in 64 bits, so an ExeHeader close to 4 GiB cannot wrap round to a small
    // offset.
    if ((uint64_t)dos->ExeHeader + sizeof(PeFileHeader) > size) return EFI_LOAD_ERROR;

    const PeFileHeader *pe = (const PeFileHeader *)((const uint8_t *)buffer + dos->ExeHeader);
    if (!verify_pe(dos, pe, allow_compatibility)) return EFI_LOAD_ERROR;

    uint64_t table_offset = (uint64_t)dos->ExeHeader + PE_SECTION_TABLE_OFFSET(pe);
    uint64_t table_size = (uint64_t)pe->NumberOfSections * sizeof(PeSectionHeader);
    // A table at offset 392 with 5 headers of 40 bytes ends at 592, so a file of 591 bytes is
    // refused.
    if (table_offset + table_size > size) return EFI_LOAD_ERROR;

    if (ret_pe) *ret_pe = pe;
    *ret_section_table = (const PeSectionHeader *)((const uint8_t *)buffer + table_offset);
    *ret_n_section_table = pe->NumberOfSections;
    return EFI_SUCCESS;
}

// The image's own SizeOfImage limits the sections. A name that is not found leaves its element of
// sections as it was, so the caller has to initialise the array.
EFI_STATUS pe_memory_locate_sections(const void *base, const char *const section_names[], SectionSpan sections[]) {
    stub_assert(base);

    const PeSectionHeader *section_table;
    size_t n_section_table;
    uint64_t image_size;
    EFI_STATUS err = pe_section_table_from_base(base, &section_table, &n_section_table, &image_size);
    if (err != EFI_SUCCESS) return err;

    pe_locate_sections(section_table, n_section_table, section_names, POINTER_TO_PHYSICAL_ADDRESS(base), image_size,
                       sections);
    return EFI_SUCCESS;
}

bool pe_section_name_equal(const char *a, const char *b) {
    if (a == b) return true;
    if (!a || !b) return false;

    // Names fill at most 8 bytes; an 8-character name carries no NUL.
    for (size_t i = 0; i < PE_SECTION_NAME_SIZE; i++) {
        if (a[i] != b[i]) return false;
        if (a[i] == 0) return true;
    }
    return true;
}

bool looking_for_dbauto(const char *const section_names[]) {
    stub_assert(section_names);

    for (const char *const *name = section_names; *name; name++)
        if (pe_section_name_equal(*name, SECTION_NAME_DTBAUTO)) return true;
    return false;
}

static bool section_fits_image(const PeSectionHeader *header, uint64_t image_size) {
    // Added in 64 bits: 0xFFFFF000 plus 0x2000 would wrap to 0x1000 in 32 bits and seem to fit. A
    // section that ends exactly at image_size is accepted.
    return (uint64_t)header->VirtualAddress + header->VirtualSize <= image_size;
}

// For each name, goes through the headers in table order and takes the first one that is
// acceptable. Headers that fail a test are passed over, so a later one of the same name can still
// be used.
void pe_locate_sections_internal(const PeSectionHeader section_table[], size_t n_section_table,
                                 const char *const section_names[], uint64_t validate_base, uint64_t image_size,
                                 const void *hwids, const void *hwid_entry, SectionSpan sections[]) {
    stub_assert(section_table || n_section_table == 0);
    stub_assert(section_names);
    stub_assert(sections);

    // Nothing is written for an empty table.
    if (n_section_table == 0) return;

    for (size_t i = 0; section_names[i]; i++)
        for (size_t j = 0; j < n_section_table; j++) {
            const PeSectionHeader *header = section_table + j;

            if (!pe_section_name_equal((const char *)header->Name, section_names[i])) continue;

            // A header that reaches beyond the image would have us read outside
            // it: such a section does not exist.
            if (!section_fits_image(header, image_size)) continue;

            if (pe_section_name_equal(section_names[i], SECTION_NAME_DTBAUTO)) {
                // The blob has to be examined, so it must be in memory.
                if (validate_base == 0) break;
                // There may be several .dtbauto sections; the first one accepted here is taken. j
                // counts from the start of the table passed in, which may be a slice of the full
                // one.
                if (!pe_use_this_dtb(PHYSICAL_ADDRESS_TO_POINTER(validate_base + header->VirtualAddress),
                                     header->VirtualSize, hwids, (const HwidDevice *)hwid_entry, j))
                    continue;
            }

            // The raw size is usually padded for file alignment, so the smaller value is used:
            // 0x200 raw bytes for a virtual size of 0x123 give 0x123. With 0x1000 raw and 0x3000
            // virtual, only 0x1000 bytes come from the file.
            sections[i] = SectionSpan{
                .memory_size = header->VirtualSize,
                .memory_offset = header->VirtualAddress,
                .file_size = header->SizeOfRawData < header->VirtualSize ? header->SizeOfRawData : header->VirtualSize,
                .file_offset = header->PointerToRawData,
            };
            break;
        }
}

// Without .dtbauto among the names one plain search is enough. With it, the hardware match has to
// be settled first, since the search needs it to judge each blob.
void pe_locate_sections(const PeSectionHeader section_table[], size_t n_section_table,
                        const char *const section_names[], uint64_t validate_base, uint64_t image_size,
                        SectionSpan sections[]) {
    if (!looking_for_dbauto(section_names)) {
        pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base, image_size, NULL,
                                    NULL, sections);
        return;
    }

    // Blobs are examined in memory, so a caller that asks for .dtbauto must give the address of a
    // loaded image.
    stub_assert(validate_base != 0);

    // A devicetree from the firmware decides which blob fits; .hwids is not read.
    if (devicetree_table_in_force()) {
        pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base, image_size, NULL,
                                    NULL, sections);
        return;
    }

    static const char *const hwids_section_names[] = {SECTION_NAME_HWIDS, NULL};
    // Zeroed, so that a memory_size of 0 afterwards means that .hwids is absent or empty. One name
    // is searched for, so a single span serves as the array.
    SectionSpan hwids_section = {};
    pe_locate_sections_internal(section_table, n_section_table, hwids_section_names, validate_base, image_size, NULL,
                                NULL, &hwids_section);
    if (hwids_section.memory_size == 0) {
        // No .hwids to match against: the blobs are judged with neither table nor device.
        pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base, image_size, NULL,
                                    NULL, sections);
        return;
    }

    // The search above accepted the section only if it lies within image_size, so this address
    // range is inside the image.
    const void *hwids = PHYSICAL_ADDRESS_TO_POINTER(validate_base + hwids_section.memory_offset);
    const HwidDevice *device = NULL;
    EFI_STATUS err = chid_match(hwids, hwids_section.memory_size, &device);
    if (err == EFI_NOT_FOUND)
        log_notice_status(EFI_SUCCESS, "HWID matching failed, no DT blob will be selected.");
    else if (err != EFI_SUCCESS)
        log_error_status(err, "HWID matching failed, no DT blob will be selected: %m");

    // A failed match is not fatal. Both pointers are cleared together, and the other sections are
    // still located.
    if (err != EFI_SUCCESS) {
        hwids = NULL;
        device = NULL;
    }
    pe_locate_sections_internal(section_table, n_section_table, section_names, validate_base, image_size, hwids, device,
                                sections);
}

// Counts the headers of one profile, up to the next .profile or the end of the table. For .orvix,
// .osrel, .profile, .cmdline, .profile the base profile has 2 headers, and profile 0, starting at
// index 2, also has 2.
size_t pe_section_table_find_profile_length(const PeSectionHeader section_table[], size_t n_section_table,
                                            const PeSectionHeader *start, uint32_t profile) {
    stub_assert(section_table);
    stub_assert(n_section_table > 0);
    stub_assert(start >= section_table);
    stub_assert(start < section_table + n_section_table);

    // A numbered profile's slice begins with its own .profile header.
    if (profile != PROFILE_BASE) {
        stub_assert(pe_section_name_equal((const char *)start->Name, SECTION_NAME_PROFILE));
        // Stepping over the own header is needed, or the scan would stop on it at once.
        start++;
    }

    const PeSectionHeader *end = section_table + n_section_table;
    const PeSectionHeader *p = start;
    while (p < end && !pe_section_name_equal((const char *)p->Name, SECTION_NAME_PROFILE)) p++;

    // The 1 adds back the .profile header that was stepped over.
    return (size_t)(p - start) + (profile != PROFILE_BASE ? 1 : 0);
}

// Narrows the table to the slice of one profile and searches only there, so sections of the base
// or of other profiles are not found. A .hwids section counts only if it is in the same slice.
EFI_STATUS pe_locate_profile_sections(const PeSectionHeader section_table[], size_t n_section_table, uint32_t profile,
                                      uint64_t validate_base, uint64_t image_size, SectionSpan sections[]) {
    stub_assert(section_table || n_section_table == 0);
    stub_assert(sections);

    const PeSectionHeader *start = NULL;
    if (profile == PROFILE_BASE) {
        if (!section_table) return EFI_NOT_FOUND;
        // The base profile is whatever comes before the first .profile header.
        start = section_table;
    } else {
        if (!section_table || n_section_table == 0) return EFI_NOT_FOUND;

        // Profiles are numbered from 0 in table order: profile 1 starts at the second .profile
        // header.
        uint32_t seen = 0;
        for (size_t i = 0; i < n_section_table; i++) {
            if (!pe_section_name_equal((const char *)section_table[i].Name, SECTION_NAME_PROFILE)) continue;
            if (seen == profile) {
                start = section_table + i;
                break;
            }
            seen++;
        }
        // The table has too few profiles; sections has not been touched.
        if (!start) return EFI_NOT_FOUND;
    }

    size_t n = pe_section_table_find_profile_length(section_table, n_section_table, start, profile);
    // unified_sections contains .dtbauto, so validate_base must not be 0 here. Elements without a
    // match keep their old content.
    pe_locate_sections(start, n, unified_sections, validate_base, image_size, sections);
    return EFI_SUCCESS;
}

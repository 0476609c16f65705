// PE section lookup: the stub's own payload sections and profiles, the kernel
// image's .compat section and each add-on's sections are all found by name in a
// PE section table.
#pragma once

#include "efi/efi.h"

// Only the DOS header fields that the lookups read.
struct DosFileHeader {
    uint8_t Magic[2];  // "MZ"
    uint8_t reserved[0x3A];
    uint32_t ExeHeader;  // e_lfanew: offset of the PE header from the image start
} __attribute__((packed));
static_assert(sizeof(DosFileHeader) == 0x40);

// The PE signature, the COFF file header and the start of the optional header
// up to SizeOfHeaders. These offsets are the same in PE32 and PE32+.
struct PeFileHeader {
    uint8_t Magic[4];  // "PE\0\0"
    uint16_t Machine;
    uint16_t NumberOfSections;
    uint32_t TimeDateStamp;
    uint32_t PointerToSymbolTable;
    uint32_t NumberOfSymbols;
    uint16_t SizeOfOptionalHeader;
    uint16_t Characteristics;
    uint16_t OptionalHeaderMagic;  // 0x10B PE32, 0x20B PE32+
    uint8_t MajorLinkerVersion;
    uint8_t MinorLinkerVersion;
    uint32_t SizeOfCode;
    uint32_t SizeOfInitializedData;
    uint32_t SizeOfUninitializedData;
    uint32_t AddressOfEntryPoint;
    uint32_t BaseOfCode;
    uint8_t ImageBaseField[8];  // ImageBase (PE32+) or BaseOfData + ImageBase (PE32)
    uint32_t SectionAlignment;
    uint32_t FileAlignment;
    uint16_t MajorOperatingSystemVersion;
    uint16_t MinorOperatingSystemVersion;
    uint16_t MajorImageVersion;
    uint16_t MinorImageVersion;
    uint16_t MajorSubsystemVersion;
    uint16_t MinorSubsystemVersion;
    uint32_t Win32VersionValue;
    uint32_t SizeOfImage;
    uint32_t SizeOfHeaders;
} __attribute__((packed));
static_assert(__builtin_offsetof(PeFileHeader, OptionalHeaderMagic) == 0x18);
static_assert(__builtin_offsetof(PeFileHeader, MajorImageVersion) == 0x44);
static_assert(__builtin_offsetof(PeFileHeader, SizeOfImage) == 0x50);
static_assert(sizeof(PeFileHeader) == 0x58);

#define PE_SECTION_NAME_SIZE 8u

struct PeSectionHeader {
    uint8_t Name[PE_SECTION_NAME_SIZE];  // NUL-padded; a name of exactly 8 characters has no NUL
    uint32_t VirtualSize;
    uint32_t VirtualAddress;
    uint32_t SizeOfRawData;
    uint32_t PointerToRawData;
    uint32_t PointerToRelocations;
    uint32_t PointerToLinenumbers;
    uint16_t NumberOfRelocations;
    uint16_t NumberOfLinenumbers;
    uint32_t Characteristics;
} __attribute__((packed));
static_assert(sizeof(PeSectionHeader) == 40);

// Offset of the section table from the PE header.
#define PE_SECTION_TABLE_OFFSET(pe) (0x18u + (uint32_t)(pe)->SizeOfOptionalHeader)

#define PE_MACHINE_X64 0x8664u
#define PE_MACHINE_IA32 0x014Cu
#define PE_OPTIONAL_MAGIC_PE32 0x10Bu
#define PE_OPTIONAL_MAGIC_PE32PLUS 0x20Bu

// Where a section's contents lie. memory_size 0 means absent.
struct SectionSpan {
    uint64_t memory_size;    // VirtualSize
    uint64_t memory_offset;  // VirtualAddress
    uint64_t file_size;      // min(SizeOfRawData, VirtualSize)
    uint64_t file_offset;    // PointerToRawData
};

// Indexes into unified_sections (and a section vector) for each name.
enum UnifiedSection {
    UNIFIED_SECTION_ORVIX,
    UNIFIED_SECTION_OSREL,
    UNIFIED_SECTION_CMDLINE,
    UNIFIED_SECTION_INITRD,
    UNIFIED_SECTION_UCODE,
    UNIFIED_SECTION_SPLASH,
    UNIFIED_SECTION_DTB,
    UNIFIED_SECTION_UNAME,
    UNIFIED_SECTION_SBAT,
    UNIFIED_SECTION_PCRSIG,
    UNIFIED_SECTION_PCRPKEY,
    UNIFIED_SECTION_PROFILE,
    UNIFIED_SECTION_DTBAUTO,
    UNIFIED_SECTION_HWIDS,
    UNIFIED_SECTION_COUNT,
};

// NULL-terminated; a name's position is its UnifiedSection index.
extern const char *const unified_sections[UNIFIED_SECTION_COUNT + 1];

enum KernelSection {
    KERNEL_SECTION_COMPAT,
    KERNEL_SECTION_COUNT,
};

// The names looked up in the kernel image held by .orvix.
extern const char *const kernel_sections[KERNEL_SECTION_COUNT + 1];

// Profile number that selects the base sections alone.
#define PROFILE_BASE UINT32_MAX

// PE header checks: signature, machine (0 only with allow_compatibility),
// NumberOfSections > 0, optional header magic. Callers check "MZ" and e_lfanew.
bool verify_pe(const DosFileHeader *dos, const PeFileHeader *pe, bool allow_compatibility);

// Section table of a loaded image (x86-64 only) and the image's SizeOfImage,
// which bounds every section found in it. EFI_LOAD_ERROR for a bad image; the
// outputs are written only on success. ret_image_size may be NULL.
EFI_STATUS pe_section_table_from_base(const void *base, const PeSectionHeader **ret_section_table,
                                      size_t *ret_n_section_table, uint64_t *ret_image_size);

// Headers of an image held in a buffer of `size` bytes (a file's contents, not
// loaded): every header read stays inside the buffer, or EFI_LOAD_ERROR.
// Outputs as for pe_section_table_from_base; ret_pe may be NULL.
EFI_STATUS pe_section_table_from_buffer(const void *buffer, uint64_t size, bool allow_compatibility,
                                        const PeFileHeader **ret_pe, const PeSectionHeader **ret_section_table,
                                        size_t *ret_n_section_table);

// pe_section_table_from_base, then every name of `section_names` over the
// whole table with `base` as validation base. EFI_SUCCESS whether or not
// anything was found.
EFI_STATUS pe_memory_locate_sections(const void *base, const char *const section_names[], SectionSpan sections[]);

// Equal over at most 8 bytes, a NUL in both ending the comparison; equal for
// the same pointer (two NULLs too), unequal when only one is NULL.
bool pe_section_name_equal(const char *a, const char *b);

// True when `section_names` holds ".dtbauto".
bool looking_for_dbauto(const char *const section_names[]);

// Fills sections[i] from the first header, in table order, named
// section_names[i]; a name without a match leaves its record untouched.
//
// The image lies at validate_base (0: none) and spans image_size bytes: a
// header whose VirtualAddress + VirtualSize exceeds image_size is treated as
// absent. ".dtbauto" headers are offered to pe_use_this_dtb with the hardware-ID
// table and entry (both NULL without a hardware-ID choice), and are never
// recorded without a validation base.
void pe_locate_sections_internal(const PeSectionHeader section_table[], size_t n_section_table,
                                 const char *const section_names[], uint64_t validate_base, uint64_t image_size,
                                 const void *hwids, const void *hwid_entry, SectionSpan sections[]);

// pe_locate_sections_internal with the hardware-ID choice for .dtbauto: the
// firmware's devicetree when it has one, else the slice's own .hwids.
void pe_locate_sections(const PeSectionHeader section_table[], size_t n_section_table,
                        const char *const section_names[], uint64_t validate_base, uint64_t image_size,
                        SectionSpan sections[]);

// Locates the unified sections of the base (profile PROFILE_BASE) or of profile
// N. EFI_NOT_FOUND for an empty table or a profile that does not exist.
EFI_STATUS pe_locate_profile_sections(const PeSectionHeader section_table[], size_t n_section_table, uint32_t profile,
                                      uint64_t validate_base, uint64_t image_size, SectionSpan sections[]);

// Number of headers of the slice that begins at `start`: for the base, those
// before the first ".profile"; for a profile, its ".profile" header and those
// up to the next ".profile" or the end.
size_t pe_section_table_find_profile_length(const PeSectionHeader section_table[], size_t n_section_table,
                                            const PeSectionHeader *start, uint32_t profile);

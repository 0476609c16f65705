// The parts of the x86 boot protocol that the test loaders fill: offsets of
// the boot parameter page and of the kernel image's setup header, and the
// "loader-e820" lines with which each loader prints the memory map it hands
// over (tests/boot/test_boot_protocol_entry.py reads them back).
//
// The loaders deliberately spell the protocol out by offset instead of
// sharing the image's own structure: they check the image against the
// protocol, not against itself.
#pragma once

#include <stdint.h>

namespace bootproto {

// Boot parameter page.
constexpr uint32_t BP_SCREEN_ORIG_VIDEO_MODE = 0x06;
constexpr uint32_t BP_SCREEN_ORIG_VIDEO_COLS = 0x07;
constexpr uint32_t BP_SCREEN_ORIG_VIDEO_LINES = 0x0e;
constexpr uint32_t BP_ACPI_RSDP_ADDR = 0x070;
constexpr uint32_t BP_EXT_RAMDISK_IMAGE = 0x0c0;
constexpr uint32_t BP_EXT_RAMDISK_SIZE = 0x0c4;
constexpr uint32_t BP_EXT_CMD_LINE_PTR = 0x0c8;
constexpr uint32_t BP_EDID_INFO = 0x140;
constexpr uint32_t BP_EDID_INFO_SIZE = 0x80;
constexpr uint32_t BP_EFI_INFO = 0x1c0;
constexpr uint32_t BP_E820_ENTRIES = 0x1e8;
constexpr uint32_t BP_SENTINEL = 0x1ef;
constexpr uint32_t BP_E820_TABLE = 0x2d0;
constexpr uint32_t E820_MAX_ENTRIES = 128;
constexpr uint32_t E820_ENTRY_SIZE = 20;

// Setup header, at the same offsets in the image and in the page.
constexpr uint32_t HDR_START = 0x1f1;
constexpr uint32_t HDR_SETUP_SECTS = 0x1f1;
constexpr uint32_t HDR_BOOT_FLAG = 0x1fe;
constexpr uint32_t HDR_JUMP = 0x200;   // its second byte + 0x202 ends the header
constexpr uint32_t HDR_MAGIC = 0x202;  // "HdrS"
constexpr uint32_t HDR_VERSION = 0x206;
constexpr uint32_t HDR_TYPE_OF_LOADER = 0x210;
constexpr uint32_t HDR_CODE32_START = 0x214;
constexpr uint32_t HDR_RAMDISK_IMAGE = 0x218;
constexpr uint32_t HDR_RAMDISK_SIZE = 0x21c;
constexpr uint32_t HDR_CMD_LINE_PTR = 0x228;
constexpr uint32_t HDR_KERNEL_ALIGNMENT = 0x230;
constexpr uint32_t HDR_XLOADFLAGS = 0x236;
constexpr uint32_t HDR_CMDLINE_SIZE = 0x238;
constexpr uint32_t HDR_PREF_ADDRESS = 0x258;
constexpr uint32_t HDR_INIT_SIZE = 0x260;
constexpr uint32_t HDR_HANDOVER_OFFSET = 0x264;

// PE header fields, for a loader that runs the image as a UEFI loader would.
constexpr uint32_t PE_HEADER_OFFSET = 0x3c;  // e_lfanew
constexpr uint32_t PE_SIZE_OF_IMAGE = 0x50;  // from the "PE" signature

constexpr uint32_t HDRS_MAGIC = 0x53726448;
constexpr uint16_t XLF_KERNEL_64 = 0x1;        // 64-bit entry at +0x200
constexpr uint16_t XLF_EFI_HANDOVER_64 = 0x8;  // 64-bit handover entry at handover_offset + 0x200
constexpr uint8_t TYPE_OF_LOADER_OTHER = 0xff;
constexpr uint32_t LONG_MODE_ENTRY_OFFSET = 0x200;

inline uint8_t get8(const uint8_t *p, uint32_t off) { return p[off]; }
inline uint16_t get16(const uint8_t *p, uint32_t off) { return (uint16_t)(p[off] | p[off + 1] << 8); }
inline uint32_t get32(const uint8_t *p, uint32_t off) { return get16(p, off) | (uint32_t)get16(p, off + 2) << 16; }
inline uint64_t get64(const uint8_t *p, uint32_t off) { return get32(p, off) | (uint64_t)get32(p, off + 4) << 32; }
inline void put8(uint8_t *p, uint32_t off, uint8_t v) { p[off] = v; }
inline void put16(uint8_t *p, uint32_t off, uint16_t v) {
    p[off] = (uint8_t)v;
    p[off + 1] = (uint8_t)(v >> 8);
}
inline void put32(uint8_t *p, uint32_t off, uint32_t v) {
    put16(p, off, (uint16_t)v);
    put16(p, off + 2, (uint16_t)(v >> 16));
}
inline void put64(uint8_t *p, uint32_t off, uint64_t v) {
    put32(p, off, (uint32_t)v);
    put32(p, off + 4, (uint32_t)(v >> 32));
}

}  // namespace bootproto

// A 32-bit boot-protocol loader for the boot tests: QEMU's -kernel starts it
// as a multiboot program on SeaBIOS with the kernel image as its first
// module and, optionally, an initrd as the second. It does what a boot
// loader of the 32-bit protocol does: the protected-mode part of the image
// goes to the image's preferred (2 MiB-aligned) address, a boot parameter
// page receives the image's setup header, the command line (the multiboot
// command line without its first word, the loader's own file name), the
// initrd and an e820 table from the multiboot memory map, and the image's
// 32-bit entry is jumped to with ESI = the page, paging off.
//
// A first argument "loader-place=ADDR,ALIGN" (hexadecimal, consumed, not
// passed on) loads the protected-mode part at ADDR and hands over
// kernel_alignment ALIGN, as a loader that relocates the image may.
//
// It prints "loader-e820.N=ADDR,SIZE,TYPE" for each entry it hands over, and
// "loader: ..." and a stop on anything it cannot do.
#include <stddef.h>
#include <stdint.h>

#include "tests/loaders/boot-protocol.h"

using namespace bootproto;

extern "C" {
[[noreturn]] void enter_kernel(uint32_t entry, uint32_t boot_params);
void multiboot_main(uint32_t magic, uint32_t info_address);

// The compiler may emit calls to these for copies and initialisations.
void *memcpy(void *dest, const void *src, size_t n) {
    uint8_t *d = (uint8_t *)dest;
    const uint8_t *s = (const uint8_t *)src;
    while (n--) *d++ = *s++;
    return dest;
}
void *memset(void *dest, int value, size_t n) {
    uint8_t *d = (uint8_t *)dest;
    while (n--) *d++ = (uint8_t)value;
    return dest;
}
}

namespace {

constexpr uint32_t MULTIBOOT_BOOTLOADER_MAGIC = 0x2badb002;
constexpr uint32_t MBI_CMDLINE = 1u << 2, MBI_MODS = 1u << 3, MBI_MMAP = 1u << 6;
constexpr uint16_t COM1 = 0x3f8;
constexpr uint32_t COMMAND_LINE_CAPACITY = 2048;

struct __attribute__((packed)) multiboot_info {
    uint32_t flags, mem_lower, mem_upper, boot_device, cmdline, mods_count, mods_addr;
    uint32_t syms[4];
    uint32_t mmap_length, mmap_addr;
};

struct __attribute__((packed)) multiboot_module {
    uint32_t mod_start, mod_end, string, reserved;
};

struct __attribute__((packed)) multiboot_mmap_entry {
    uint32_t size;  // of the rest of the entry
    uint64_t addr, len;
    uint32_t type;
};

alignas(4096) uint8_t boot_params[4096];
char command_line[COMMAND_LINE_CAPACITY];

void outb(uint16_t port, uint8_t value) { __asm__ volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }
uint8_t inb(uint16_t port) {
    uint8_t value;
    __asm__ volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void serial_setup() {
    outb(COM1 + 1, 0x00);
    outb(COM1 + 3, 0x80);
    outb(COM1 + 0, 0x01);  // 115200 baud
    outb(COM1 + 1, 0x00);
    outb(COM1 + 3, 0x03);
    outb(COM1 + 2, 0x00);
    outb(COM1 + 4, 0x03);
}

void serial_char(char c) {
    for (uint32_t spins = 0; spins < 100000 && !(inb(COM1 + 5) & 0x20); spins++) {}
    outb(COM1, (uint8_t)c);
}

void serial_text(const char *text) {
    for (; *text; text++) {
        if (*text == '\n') serial_char('\r');
        serial_char(*text);
    }
}

void serial_decimal(uint32_t value) {
    char text[11];
    int at = 10;
    text[at] = '\0';
    do {
        text[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    serial_text(text + at);
}

void serial_hex(uint64_t value) {
    char text[19] = {'0', 'x'};
    int digits = 1;
    while (digits < 16 && value >> (4 * digits)) digits++;
    for (int i = 0; i < digits; i++) text[2 + i] = "0123456789abcdef"[(value >> (4 * (digits - 1 - i))) & 0xf];
    text[2 + digits] = '\0';
    serial_text(text);
}

[[noreturn]] void stop(const char *why) {
    serial_text("loader: ");
    serial_text(why);
    serial_text("\n");
    for (;;) __asm__ volatile("cli; hlt");
}

void move_bytes(uint32_t dest, uint32_t src, uint32_t n) {
    uint8_t *d = (uint8_t *)dest;
    const uint8_t *s = (const uint8_t *)src;
    if (d < s)
        for (uint32_t i = 0; i < n; i++) d[i] = s[i];
    else
        for (uint32_t i = n; i--;) d[i] = s[i];
}

bool overlaps(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) { return a < b + b_size && b < a + a_size; }

constexpr char PLACE_OPTION[] = "loader-place=";

// A hexadecimal number with its 0x; *end is left after it.
uint32_t hex_number(const char *p, const char **end) {
    uint32_t value = 0;
    if (p[0] == '0' && p[1] == 'x') p += 2;
    for (;; p++) {
        uint32_t digit = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10 : 16;
        if (digit == 16) break;
        value = value << 4 | digit;
    }
    *end = p;
    return value;
}

// The multiboot command line is "FILE [loader-place=ADDR,ALIGN] ARGS": the
// kernel gets ARGS byte for byte.
void copy_command_line(const char *multiboot_line, uint32_t *place, uint32_t *alignment) {
    const char *p = multiboot_line;
    while (*p && *p != ' ') p++;
    if (*p == ' ') p++;
    uint32_t option = 0;
    while (PLACE_OPTION[option] && p[option] == PLACE_OPTION[option]) option++;
    if (!PLACE_OPTION[option]) {
        *place = hex_number(p + option, &p);
        if (*p != ',') stop("loader-place= wants ADDR,ALIGN");
        *alignment = hex_number(p + 1, &p);
        if (*p == ' ') p++;
    }
    uint32_t n = 0;
    while (p[n] && n + 1 < COMMAND_LINE_CAPACITY) {
        command_line[n] = p[n];
        n++;
    }
    command_line[n] = '\0';
}

uint32_t fill_e820(const multiboot_info *info) {
    uint32_t count = 0;
    for (uint32_t at = info->mmap_addr; at < info->mmap_addr + info->mmap_length && count < E820_MAX_ENTRIES;) {
        const multiboot_mmap_entry *entry = (const multiboot_mmap_entry *)at;
        uint8_t *slot = boot_params + BP_E820_TABLE + count * E820_ENTRY_SIZE;
        put64(slot, 0, entry->addr);
        put64(slot, 8, entry->len);
        put32(slot, 16, entry->type);
        serial_text("loader-e820.");
        serial_decimal(count);
        serial_text("=");
        serial_hex(entry->addr);
        serial_text(",");
        serial_hex(entry->len);
        serial_text(",");
        serial_hex(entry->type);
        serial_text("\n");
        count++;
        at += entry->size + 4;
    }
    return count;
}

}  // namespace

extern "C" void multiboot_main(uint32_t magic, uint32_t info_address) {
    serial_setup();
    if (magic != MULTIBOOT_BOOTLOADER_MAGIC) stop("not started by a multiboot loader");
    const multiboot_info *info = (const multiboot_info *)info_address;
    if (!(info->flags & MBI_MODS) || info->mods_count < 1) stop("no kernel image module");
    if (!(info->flags & MBI_MMAP)) stop("no memory map");
    const multiboot_module *modules = (const multiboot_module *)info->mods_addr;

    const uint8_t *image = (const uint8_t *)modules[0].mod_start;
    uint32_t image_size = modules[0].mod_end - modules[0].mod_start;
    if (image_size < 0x1000 || get16(image, HDR_BOOT_FLAG) != 0xaa55 || get32(image, HDR_MAGIC) != HDRS_MAGIC ||
        get16(image, HDR_VERSION) < 0x020a)
        stop("the first module is not a boot-protocol kernel image");
    uint32_t setup_sects = get8(image, HDR_SETUP_SECTS) ? get8(image, HDR_SETUP_SECTS) : 4;
    uint32_t pm_offset = (setup_sects + 1) * 512;
    if (pm_offset >= image_size) stop("the kernel image has no protected-mode part");
    uint32_t pm_size = image_size - pm_offset;
    uint32_t load_address = (uint32_t)get64(image, HDR_PREF_ADDRESS);
    uint32_t init_size = get32(image, HDR_INIT_SIZE);
    uint32_t alignment = get32(image, HDR_KERNEL_ALIGNMENT);
    if (alignment && load_address % alignment) stop("the preferred address is not aligned");
    copy_command_line(info->flags & MBI_CMDLINE ? (const char *)info->cmdline : "", &load_address, &alignment);
    for (uint32_t i = 0; i < info->mods_count; i++)
        if (overlaps(load_address, init_size, modules[i].mod_start, modules[i].mod_end - modules[i].mod_start) &&
            i != 0)
            stop("a module lies where the kernel image goes");
    move_bytes(load_address, (uint32_t)image + pm_offset, pm_size);

    // The setup header as the image holds it, then what a loader fills in.
    uint32_t header_end = 0x202 + get8(image, HDR_JUMP + 1);
    for (uint32_t off = HDR_START; off < header_end; off++) boot_params[off] = image[off];
    put8(boot_params, HDR_TYPE_OF_LOADER, TYPE_OF_LOADER_OTHER);
    put32(boot_params, HDR_CODE32_START, load_address);
    put32(boot_params, HDR_KERNEL_ALIGNMENT, alignment);
    put8(boot_params, BP_SCREEN_ORIG_VIDEO_MODE, 3);
    put8(boot_params, BP_SCREEN_ORIG_VIDEO_COLS, 80);
    put8(boot_params, BP_SCREEN_ORIG_VIDEO_LINES, 25);

    put32(boot_params, HDR_CMD_LINE_PTR, (uint32_t)command_line);
    if (info->mods_count >= 2) {
        put32(boot_params, HDR_RAMDISK_IMAGE, modules[1].mod_start);
        put32(boot_params, HDR_RAMDISK_SIZE, modules[1].mod_end - modules[1].mod_start);
    }
    put8(boot_params, BP_E820_ENTRIES, (uint8_t)fill_e820(info));

    serial_text("loader: entering the kernel image at ");
    serial_hex(load_address);
    serial_text("\n");
    enter_kernel(load_address, (uint32_t)boot_params);
}

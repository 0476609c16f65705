// A 64-bit boot-protocol loader for the boot tests, as a UEFI application:
// it reads "\kernel-image.efi", and "\initrd.img" and "\cmdline.txt" when
// present, from its own volume, places the image's protected-mode part at a
// 2 MiB-aligned address of its own pages, fills a boot parameter page (the
// image's setup header, the command line, the initrd, efi_info "EL64" with
// the system table and the final memory map, an e820 table converted from
// that map), exits boot services and jumps to the protected-mode part +
// 0x200 with RSI = the page, on the firmware's identity-mapped tables.
//
// With "\sentinel" on the volume it also plays a loader that copied the
// image's first sector whole: the sentinel byte stays non-zero, and fields
// that sanitising clears carry values (acpi_rsdp_addr, edid_info).
//
// With "\\setup-loop" on the volume it hands over a setup_data chain of two
// nodes that name each other (a loop), printing "loader-setup-loop=" with the
// first node's address.
//
// With "\\handover" on the volume it plays a 64-bit handover loader that
// fills the page from the image's own first bytes, PE header included, up to
// the end of the setup header (so the image's 0xff lands on the sentinel and
// PE header bytes in the ext_* halves), sets only the low halves of the
// command line and initrd fields, and calls the handover entry
// (handover_offset + 0x200 into the protected-mode part, with the image
// loaded whole) with boot services still running.
//
// Before the jump it prints "loader-image=", "loader-acpi20=" (the ACPI 2.0
// configuration table, 0 when none) and "loader-e820.N=ADDR,SIZE,TYPE" for
// each entry handed over; failures print "loader: ..." and return.
#include "efi/efi.h"
#include "efi/guids.h"
#include "efi/protocol/file.h"
#include "efi/protocol/loaded-image.h"
#include "tests/loaders/boot-protocol.h"
#include "tests/loaders/uefi-common/serial.h"

using namespace bootproto;

namespace {

constexpr uint64_t SANITISED_FIELD_PATTERN = 0x5a;
constexpr uint64_t BOGUS_RSDP = 0x1234;
constexpr uint32_t BP_SETUP_DATA = 0x250;
constexpr uint32_t LOOP_NODE_TYPE = 0x7e;  // a type nothing interprets
constexpr uint32_t LOOP_NODE_LEN = 8;

struct file_bytes {
    uint8_t *data;
    UINT64 size;
};

EFI_STATUS fail(const char *step, EFI_STATUS status) {
    serial_text("loader: ");
    serial_text(step);
    serial_text(" failed ");
    serial_hex_u64(status);
    serial_text("\r\n");
    return status;
}

void put_line(const char *key, uint64_t value) {
    serial_key(key);
    serial_hex_u64(value);
    serial_text("\r\n");
}

void copy_bytes(uint8_t *dest, const uint8_t *src, UINT64 n) {
    for (UINT64 i = 0; i < n; i++) dest[i] = src[i];
}

// The whole file in loader-data pages; EFI_NOT_FOUND when it is absent.
EFI_STATUS read_file(EFI_BOOT_SERVICES *bs, EFI_FILE_PROTOCOL *root, const CHAR16 *name, file_bytes *out) {
    EFI_FILE_PROTOCOL *file = nullptr;
    EFI_STATUS status = root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(status)) return status;
    UINT64 size = 0;
    status = file->SetPosition(file, ~0ull);
    if (!EFI_ERROR(status)) status = file->GetPosition(file, &size);
    if (!EFI_ERROR(status)) status = file->SetPosition(file, 0);
    EFI_PHYSICAL_ADDRESS pages = 0;
    if (!EFI_ERROR(status))
        status = bs->AllocatePages(AllocateAnyPages, EfiLoaderData, EFI_SIZE_TO_PAGES(size + 1), &pages);
    UINTN length = (UINTN)size;
    if (!EFI_ERROR(status)) status = file->Read(file, &length, (void *)pages);
    file->Close(file);
    if (EFI_ERROR(status)) return status;
    out->data = (uint8_t *)pages;
    out->size = length;
    out->data[length] = 0;
    return EFI_SUCCESS;
}

uint32_t e820_type_of(uint32_t efi_type) {
    switch (efi_type) {
    case EfiLoaderCode:
    case EfiLoaderData:
    case EfiBootServicesCode:
    case EfiBootServicesData:
    case EfiConventionalMemory:
        return 1;
    case EfiACPIReclaimMemory:
        return 3;
    case EfiACPIMemoryNVS:
        return 4;
    case EfiUnusableMemory:
        return 5;
    case EfiPersistentMemory:
        return 7;
    default:
        return 2;
    }
}

// Adjacent descriptors of the same e820 type become one entry.
uint32_t fill_e820(uint8_t *params, const uint8_t *map, UINTN map_size, UINTN descriptor_size) {
    uint32_t count = 0;
    for (UINTN at = 0; at + descriptor_size <= map_size; at += descriptor_size) {
        const EFI_MEMORY_DESCRIPTOR *d = (const EFI_MEMORY_DESCRIPTOR *)(map + at);
        uint64_t start = d->PhysicalStart, size = d->NumberOfPages * EFI_PAGE_SIZE;
        uint32_t type = e820_type_of(d->Type);
        if (count) {
            uint8_t *last = params + BP_E820_TABLE + (count - 1) * E820_ENTRY_SIZE;
            if (get32(last, 16) == type && get64(last, 0) + get64(last, 8) == start) {
                put64(last, 8, get64(last, 8) + size);
                continue;
            }
        }
        if (count == E820_MAX_ENTRIES) break;
        uint8_t *slot = params + BP_E820_TABLE + count * E820_ENTRY_SIZE;
        put64(slot, 0, start);
        put64(slot, 8, size);
        put32(slot, 16, type);
        count++;
    }
    return count;
}

uint64_t acpi20_table(EFI_SYSTEM_TABLE *st) {
    for (UINTN i = 0; i < st->NumberOfTableEntries; i++)
        if (efi_guid_equal(st->ConfigurationTable[i].VendorGuid, EFI_ACPI_20_TABLE_GUID))
            return (uint64_t)st->ConfigurationTable[i].VendorTable;
    return 0;
}

typedef void(__attribute__((sysv_abi)) * handover_entry)(EFI_HANDLE image, EFI_SYSTEM_TABLE *st, void *params);

// The image as firmware would load it: its file bytes at the start of
// SizeOfImage bytes below 4 GiB, the rest zero. The handover entry runs it
// in place.
EFI_STATUS handover_to(EFI_BOOT_SERVICES *bs, EFI_HANDLE image, EFI_SYSTEM_TABLE *st, const file_bytes &kernel,
                       const file_bytes &initrd, bool have_initrd, const file_bytes &cmdline, bool have_cmdline) {
    const uint8_t *k = kernel.data;
    uint32_t pe = get32(k, PE_HEADER_OFFSET);
    uint64_t span = get32(k, pe + PE_SIZE_OF_IMAGE);
    if (span < kernel.size) span = kernel.size;
    EFI_PHYSICAL_ADDRESS loaded = 0xffffffff;
    EFI_STATUS status = bs->AllocatePages(AllocateMaxAddress, EfiLoaderCode, EFI_SIZE_TO_PAGES(span), &loaded);
    if (EFI_ERROR(status)) return fail("handover image pages", status);
    uint8_t *at = (uint8_t *)loaded;
    copy_bytes(at, k, kernel.size);
    for (uint64_t i = kernel.size; i < span; i++) at[i] = 0;

    EFI_PHYSICAL_ADDRESS page = 0xffffffff, line = 0xffffffff;
    if (EFI_ERROR(status = bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &page)))
        return fail("boot parameter page", status);
    if (EFI_ERROR(status = bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &line)))
        return fail("command line page", status);
    uint8_t *params = (uint8_t *)page;
    for (uint32_t i = 0; i < 4096; i++) params[i] = 0;
    uint32_t header_end = 0x202 + get8(k, HDR_JUMP + 1);
    copy_bytes(params, k, header_end);
    put8(params, HDR_TYPE_OF_LOADER, TYPE_OF_LOADER_OTHER);
    uint32_t setup_sects = get8(k, HDR_SETUP_SECTS) ? get8(k, HDR_SETUP_SECTS) : 4;
    uint64_t pm_start = loaded + (setup_sects + 1) * 512ull;
    put32(params, HDR_CODE32_START, (uint32_t)pm_start);

    uint8_t *text = (uint8_t *)line;
    uint64_t line_length = have_cmdline ? cmdline.size : 0;
    if (line_length > get32(k, HDR_CMDLINE_SIZE)) line_length = get32(k, HDR_CMDLINE_SIZE);
    copy_bytes(text, cmdline.data, line_length);
    text[line_length] = 0;
    put32(params, HDR_CMD_LINE_PTR, (uint32_t)line);
    if (have_initrd) {
        put32(params, HDR_RAMDISK_IMAGE, (uint32_t)(uint64_t)initrd.data);
        put32(params, HDR_RAMDISK_SIZE, (uint32_t)initrd.size);
    }

    put_line("loader-image", loaded);
    put_line("loader-boot-params", page);
    put_line("loader-sentinel", get8(params, BP_SENTINEL));
    put_line("loader-ext-ramdisk-size", get32(params, BP_EXT_RAMDISK_SIZE));
    serial_text("loader-handover\r\n");
    handover_entry entry = (handover_entry)(pm_start + get32(k, HDR_HANDOVER_OFFSET) + LONG_MODE_ENTRY_OFFSET);
    entry(image, st, params);
    return fail("handover entry returned", EFI_LOAD_ERROR);
}

[[noreturn]] void jump_to_entry(uint64_t entry, uint64_t params) {
    __asm__ volatile("cli\n\tmovq %1, %%rsi\n\tjmpq *%0" : : "r"(entry), "r"(params) : "rsi", "memory");
    __builtin_unreachable();
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
    EFI_BOOT_SERVICES *bs = st->BootServices;
    EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
    EFI_STATUS status = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&self);
    if (EFI_ERROR(status)) return fail("loaded image", status);
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    status = bs->HandleProtocol(self->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&fs);
    if (EFI_ERROR(status)) return fail("file system", status);
    EFI_FILE_PROTOCOL *root = nullptr;
    if (EFI_ERROR(status = fs->OpenVolume(fs, &root))) return fail("open volume", status);

    file_bytes kernel = {}, initrd = {}, cmdline = {}, sentinel = {};
    if (EFI_ERROR(status = read_file(bs, root, u"\\kernel-image.efi", &kernel))) return fail("kernel image", status);
    bool have_initrd = !EFI_ERROR(read_file(bs, root, u"\\initrd.img", &initrd));
    bool have_cmdline = !EFI_ERROR(read_file(bs, root, u"\\cmdline.txt", &cmdline));
    bool sentinel_variant = !EFI_ERROR(read_file(bs, root, u"\\sentinel", &sentinel));
    file_bytes loop_marker = {};
    bool setup_loop = !EFI_ERROR(read_file(bs, root, u"\\setup-loop", &loop_marker));
    file_bytes handover = {};
    bool handover_variant = !EFI_ERROR(read_file(bs, root, u"\\handover", &handover));

    const uint8_t *k = kernel.data;
    if (kernel.size < 0x1000 || get16(k, HDR_BOOT_FLAG) != 0xaa55 || get32(k, HDR_MAGIC) != HDRS_MAGIC ||
        !(get16(k, HDR_XLOADFLAGS) & XLF_KERNEL_64))
        return fail("kernel image check", EFI_UNSUPPORTED);
    if (handover_variant) {
        if (!(get16(k, HDR_XLOADFLAGS) & XLF_EFI_HANDOVER_64)) return fail("handover check", EFI_UNSUPPORTED);
        return handover_to(bs, image, st, kernel, initrd, have_initrd, cmdline, have_cmdline);
    }
    uint32_t setup_sects = get8(k, HDR_SETUP_SECTS) ? get8(k, HDR_SETUP_SECTS) : 4;
    uint64_t pm_offset = (setup_sects + 1) * 512ull, pm_size = kernel.size - pm_offset;
    uint64_t alignment = get32(k, HDR_KERNEL_ALIGNMENT), init_size = get32(k, HDR_INIT_SIZE);

    // The protected-mode part at a 2 MiB-aligned address with init_size
    // bytes of room behind it.
    EFI_PHYSICAL_ADDRESS region = 0;
    status = bs->AllocatePages(AllocateAnyPages, EfiLoaderData, EFI_SIZE_TO_PAGES(init_size + alignment), &region);
    if (EFI_ERROR(status)) return fail("image pages", status);
    uint64_t load = (region + alignment - 1) & ~(alignment - 1);
    copy_bytes((uint8_t *)load, k + pm_offset, pm_size);

    EFI_PHYSICAL_ADDRESS page = 0, line = 0;
    if (EFI_ERROR(status = bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &page)))
        return fail("boot parameter page", status);
    if (EFI_ERROR(status = bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &line)))
        return fail("command line page", status);
    uint8_t *params = (uint8_t *)page;
    for (uint32_t i = 0; i < 4096; i++) params[i] = 0;
    uint32_t header_end = 0x202 + get8(k, HDR_JUMP + 1);
    copy_bytes(params + HDR_START, k + HDR_START, header_end - HDR_START);
    put8(params, HDR_TYPE_OF_LOADER, TYPE_OF_LOADER_OTHER);
    put32(params, HDR_CODE32_START, (uint32_t)load);

    uint8_t *text = (uint8_t *)line;
    uint64_t line_length = have_cmdline ? cmdline.size : 0;
    uint32_t capacity = get32(k, HDR_CMDLINE_SIZE);
    if (line_length > capacity) line_length = capacity;
    copy_bytes(text, cmdline.data, line_length);
    text[line_length] = 0;
    put32(params, HDR_CMD_LINE_PTR, (uint32_t)line);
    put32(params, BP_EXT_CMD_LINE_PTR, (uint32_t)(line >> 32));
    if (have_initrd) {
        uint64_t at = (uint64_t)initrd.data;
        put32(params, HDR_RAMDISK_IMAGE, (uint32_t)at);
        put32(params, BP_EXT_RAMDISK_IMAGE, (uint32_t)(at >> 32));
        put32(params, HDR_RAMDISK_SIZE, (uint32_t)initrd.size);
        put32(params, BP_EXT_RAMDISK_SIZE, (uint32_t)(initrd.size >> 32));
    }
    if (sentinel_variant) {
        put8(params, BP_SENTINEL, 0xff);
        put64(params, BP_ACPI_RSDP_ADDR, BOGUS_RSDP);
        for (uint32_t i = 0; i < BP_EDID_INFO_SIZE; i++) put8(params, BP_EDID_INFO + i, SANITISED_FIELD_PATTERN);
    }

    if (setup_loop) {
        EFI_PHYSICAL_ADDRESS nodes = 0;
        if (EFI_ERROR(status = bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &nodes)))
            return fail("setup_data page", status);
        uint8_t *first = (uint8_t *)nodes, *second = first + 0x100;
        uint8_t *nodes_of_loop[2] = {first, second};
        for (uint8_t *node : nodes_of_loop) {
            put32(node, 8, LOOP_NODE_TYPE);
            put32(node, 12, LOOP_NODE_LEN);
            put64(node, 16, 0x5e7a5e7a5e7a5e7aull);
        }
        put64(first, 0, (uint64_t)second);
        put64(second, 0, (uint64_t)first);
        put64(params, BP_SETUP_DATA, (uint64_t)first);
        put_line("loader-setup-loop", (uint64_t)first);
    }

    uint64_t acpi20 = acpi20_table(st);
    put_line("loader-image", load);
    put_line("loader-boot-params", page);
    put_line("loader-acpi20", acpi20);

    // The final memory map, in loader data that outlives boot services,
    // with room for what the allocation itself and a retry add.
    UINTN map_size = 0, map_key = 0, descriptor_size = 0;
    UINT32 descriptor_version = 0;
    bs->GetMemoryMap(&map_size, nullptr, &map_key, &descriptor_size, &descriptor_version);
    UINTN capacity_bytes = map_size + 32 * descriptor_size;
    EFI_PHYSICAL_ADDRESS map = 0;
    if (EFI_ERROR(status = bs->AllocatePages(AllocateAnyPages, EfiLoaderData, EFI_SIZE_TO_PAGES(capacity_bytes), &map)))
        return fail("memory map pages", status);
    for (int attempt = 0;; attempt++) {
        map_size = capacity_bytes;
        status = bs->GetMemoryMap(&map_size, (EFI_MEMORY_DESCRIPTOR *)map, &map_key, &descriptor_size,
                                  &descriptor_version);
        if (EFI_ERROR(status)) return fail("memory map", status);
        status = bs->ExitBootServices(image, map_key);
        if (!EFI_ERROR(status)) break;
        if (attempt) return fail("exit boot services", status);
    }

    uint8_t *efi = params + BP_EFI_INFO;
    copy_bytes(efi, (const uint8_t *)"EL64", 4);
    put32(efi, 0x04, (uint32_t)(uint64_t)st);
    put32(efi, 0x08, (uint32_t)descriptor_size);
    put32(efi, 0x0c, descriptor_version);
    put32(efi, 0x10, (uint32_t)map);
    put32(efi, 0x14, (uint32_t)map_size);
    put32(efi, 0x18, (uint32_t)((uint64_t)st >> 32));
    put32(efi, 0x1c, (uint32_t)(map >> 32));
    uint32_t entries = fill_e820(params, (const uint8_t *)map, map_size, descriptor_size);
    put8(params, BP_E820_ENTRIES, (uint8_t)entries);
    for (uint32_t i = 0; i < entries; i++) {
        const uint8_t *slot = params + BP_E820_TABLE + i * E820_ENTRY_SIZE;
        serial_text("loader-e820.");
        serial_decimal(i);
        serial_char('=');
        serial_hex_u64(get64(slot, 0));
        serial_char(',');
        serial_hex_u64(get64(slot, 8));
        serial_char(',');
        serial_hex_u64(get32(slot, 16));
        serial_text("\r\n");
    }
    serial_text("loader-jump\r\n");
    jump_to_entry(load + LONG_MODE_ENTRY_OFFSET, page);
}

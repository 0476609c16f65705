// Bench loader for 32-bit firmware: starts a kernel image the way a loader
// that knows the .compat record does, without the firmware's image loader
// (which takes no x86-64 image on IA32 firmware).
//
// It reads "\kernel.efi" from the first volume that has one, places its
// headers and sections in pages (zero-filled beyond the file's bytes, as a
// PE loader does), installs a loaded-image protocol on a new handle with its
// own load options passed on, finds the IA32 entry in the .compat section and
// calls it with that handle and the system table. If the entry returns, the
// loader writes "COMPAT-LOADER-RETURNED <status>" to COM1 and returns the
// status.
#include "efi/efi.h"
#include "efi/protocol/file.h"
#include "efi/protocol/loaded-image.h"
#include "tests/loaders/uefi-common/serial.h"

namespace {

const CHAR16 KERNEL_PATH[] = u"\\kernel.efi";
constexpr UINT16 COMPAT_MACHINE_IA32 = 0x14c;
constexpr UINT8 COMPAT_ENTRY_RECORD = 1;

typedef EFI_STATUS(EFIAPI *compat_entry_fn)(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

EFI_LOADED_IMAGE_PROTOCOL kernel_loaded_image;

EFI_STATUS fail(const char *step, EFI_STATUS status) {
    serial_text("\r\nCOMPAT-LOADER-FAILED ");
    serial_text(step);
    serial_char(' ');
    serial_hex_u64(status);
    serial_text("\r\n");
    return status;
}

uint32_t u32_at(const uint8_t *p, UINTN offset) {
    return (uint32_t)p[offset] | (uint32_t)p[offset + 1] << 8 | (uint32_t)p[offset + 2] << 16 |
           (uint32_t)p[offset + 3] << 24;
}
uint16_t u16_at(const uint8_t *p, UINTN offset) { return (uint16_t)(p[offset] | p[offset + 1] << 8); }

// The kernel file's bytes in pool memory.
EFI_STATUS read_kernel_from(EFI_BOOT_SERVICES *bs, EFI_HANDLE volume, uint8_t **data, UINTN *size) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    EFI_STATUS status = bs->HandleProtocol(volume, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&fs);
    if (EFI_ERROR(status)) return status;
    EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
    if (EFI_ERROR(status = fs->OpenVolume(fs, &root))) return status;
    status = root->Open(root, &file, KERNEL_PATH, EFI_FILE_MODE_READ, 0);
    root->Close(root);
    if (EFI_ERROR(status)) return status;
    uint8_t info_buffer[256];
    UINTN info_size = sizeof(info_buffer);
    status = file->GetInfo(file, &EFI_FILE_INFO_ID, &info_size, info_buffer);
    if (!EFI_ERROR(status)) {
        *size = (UINTN)((EFI_FILE_INFO *)info_buffer)->FileSize;
        status = bs->AllocatePool(EfiLoaderData, *size, (void **)data);
    }
    if (!EFI_ERROR(status)) {
        UINTN read = *size;
        status = file->Read(file, &read, *data);
        if (!EFI_ERROR(status) && read != *size) status = EFI_LOAD_ERROR;
        if (EFI_ERROR(status)) bs->FreePool(*data);
    }
    file->Close(file);
    return status;
}

EFI_STATUS find_kernel(EFI_BOOT_SERVICES *bs, uint8_t **data, UINTN *size, EFI_HANDLE *device) {
    UINTN count = 0;
    EFI_HANDLE *volumes = nullptr;
    EFI_STATUS status = bs->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &count,
                                               &volumes);
    if (EFI_ERROR(status)) return status;
    status = EFI_NOT_FOUND;
    for (UINTN i = 0; i < count && EFI_ERROR(status); i++) {
        status = read_kernel_from(bs, volumes[i], data, size);
        if (!EFI_ERROR(status)) *device = volumes[i];
    }
    bs->FreePool(volumes);
    return status;
}

void connect_all(EFI_BOOT_SERVICES *bs) {
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    if (EFI_ERROR(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles))) return;
    for (UINTN i = 0; i < count; i++) bs->ConnectController(handles[i], nullptr, nullptr, 1);
    bs->FreePool(handles);
}

// Places the PE image in pages; *entry is the .compat IA32 entry's address.
EFI_STATUS place_image(EFI_BOOT_SERVICES *bs, const uint8_t *file, UINTN file_size, uint8_t **base,
                       uint32_t *image_size, UINTN *entry) {
    if (file_size < 0x40) return EFI_LOAD_ERROR;
    uint32_t pe = u32_at(file, 0x3c);
    if (pe > file_size - 24 || u32_at(file, pe) != 0x4550) return EFI_LOAD_ERROR;
    uint16_t sections = u16_at(file, pe + 6);
    uint32_t optional = pe + 24, table = optional + u16_at(file, pe + 20);
    if (table + 40ull * sections > file_size) return EFI_LOAD_ERROR;
    *image_size = u32_at(file, optional + 56);
    uint32_t header_size = u32_at(file, optional + 60);
    if (header_size > file_size || header_size > *image_size) return EFI_LOAD_ERROR;

    EFI_PHYSICAL_ADDRESS address = 0;
    UINTN pages = (*image_size + 0xfff) / 0x1000;
    EFI_STATUS status = bs->AllocatePages(AllocateAnyPages, EfiLoaderCode, pages, &address);
    if (EFI_ERROR(status)) return status;
    *base = (uint8_t *)(UINTN)address;
    bs->SetMem(*base, pages * 0x1000, 0);
    bs->CopyMem(*base, (void *)file, header_size);

    *entry = 0;
    for (uint16_t i = 0; i < sections; i++) {
        const uint8_t *section = file + table + 40u * i;
        uint32_t virtual_size = u32_at(section, 8), rva = u32_at(section, 12);
        uint32_t raw_size = u32_at(section, 16), raw_offset = u32_at(section, 20);
        uint32_t copy = raw_size < virtual_size ? raw_size : virtual_size;
        if (raw_offset > file_size || copy > file_size - raw_offset || rva > *image_size ||
            virtual_size > *image_size - rva)
            return EFI_LOAD_ERROR;
        bs->CopyMem(*base + rva, (void *)(file + raw_offset), copy);
        bool is_compat = section[0] == '.' && section[1] == 'c' && section[2] == 'o' && section[3] == 'm' &&
                         section[4] == 'p' && section[5] == 'a' && section[6] == 't' && section[7] == 0;
        if (!is_compat) continue;
        // Records {type, size, machine, entry} until a type of 0.
        for (uint32_t at = 0; at + 8 <= virtual_size;) {
            const uint8_t *record = *base + rva + at;
            if (record[0] == 0 || record[1] == 0) break;
            if (record[0] == COMPAT_ENTRY_RECORD && record[1] >= 8 && u16_at(record, 2) == COMPAT_MACHINE_IA32)
                *entry = (UINTN)*base + u32_at(record, 4);
            at += record[1];
        }
    }
    return *entry ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
    EFI_STATUS status = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&self);
    if (EFI_ERROR(status)) return fail("loaded-image", status);

    uint8_t *file = nullptr;
    UINTN file_size = 0;
    EFI_HANDLE device = nullptr;
    // Started early (QEMU's -kernel runs before the boot options), the disks
    // may not have been connected yet.
    if (EFI_ERROR(find_kernel(bs, &file, &file_size, &device))) {
        connect_all(bs);
        if (EFI_ERROR(status = find_kernel(bs, &file, &file_size, &device))) return fail("find-kernel", status);
    }

    uint8_t *base = nullptr;
    uint32_t image_size = 0;
    UINTN entry = 0;
    status = place_image(bs, file, file_size, &base, &image_size, &entry);
    bs->FreePool(file);
    if (EFI_ERROR(status)) return fail("place-image", status);

    kernel_loaded_image.Revision = 0x1000;
    kernel_loaded_image.ParentHandle = image;
    kernel_loaded_image.SystemTable = system_table;
    kernel_loaded_image.DeviceHandle = device;
    kernel_loaded_image.LoadOptionsSize = self->LoadOptionsSize;
    kernel_loaded_image.LoadOptions = self->LoadOptions;
    kernel_loaded_image.ImageBase = base;
    kernel_loaded_image.ImageSize = image_size;
    kernel_loaded_image.ImageCodeType = EfiLoaderCode;
    kernel_loaded_image.ImageDataType = EfiLoaderData;
    EFI_HANDLE kernel = nullptr;
    status = bs->InstallProtocolInterface(&kernel, &EFI_LOADED_IMAGE_PROTOCOL_GUID, EFI_NATIVE_INTERFACE,
                                          &kernel_loaded_image);
    if (EFI_ERROR(status)) return fail("install-loaded-image", status);

    status = ((compat_entry_fn)entry)(kernel, system_table);
    serial_text("\r\nCOMPAT-LOADER-RETURNED ");
    serial_hex_u64(status);
    serial_text("\r\n");
    return status;
}

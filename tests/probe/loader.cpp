// Bench loader: hands the probe what a unified image would (an initrd
// through LoadFile2 on the initrd media device path, a random-seed and a
// devicetree configuration table, variables under the boot-loader vendor
// GUID) and starts it, so the probe's report can be checked on real
// firmware against contents the bench knows in advance.
//
// It loads "\probe.efi" from the first volume that has one, passes its own
// load options on unchanged, reports on serial whether its devicetree table
// is in force again once that image returned, and returns the image's
// status. The contents it installs are fixed;
// tests/boot/test_bench_handover.py builds the same bytes. With the word
// "bench.random-seed-variable" in its options it also sets the firmware's
// "RandomSeed" variable (non-volatile) to RANDOM_SEED_VARIABLE; with
// "bench.unaccepted-table-v1" or "-v2" it installs an unaccepted-memory table
// of that version (UNACCEPTED_TABLE_* below) as an earlier boot stage would.
#include "efi/efi.h"
#include "efi/protocol/device-path.h"
#include "efi/protocol/file.h"
#include "efi/protocol/load-file.h"
#include "efi/protocol/loaded-image.h"
#include "tests/loaders/uefi-common/serial.h"

namespace {

constexpr UINTN INITRD_SIZE = 65537;  // odd on purpose: no rounding anywhere
constexpr UINT32 SEED_SIZE = 32;
const CHAR16 PROBE_PATH[] = u"\\probe.efi";

uint8_t initrd_byte(UINTN i) { return (uint8_t)(i * 131 + (i >> 8)); }

struct initrd_device_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));

initrd_device_path initrd_path;
void *installed_tree;
EFI_LOAD_FILE2_PROTOCOL initrd_load_file;

EFI_STATUS EFIAPI serve_initrd(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path, BOOLEAN boot_policy,
                               UINTN *buffer_size, void *buffer) {
    if (!self || !buffer_size) return EFI_INVALID_PARAMETER;
    if (boot_policy) return EFI_UNSUPPORTED;
    if (!buffer || *buffer_size < INITRD_SIZE) {
        *buffer_size = INITRD_SIZE;
        return EFI_BUFFER_TOO_SMALL;
    }
    uint8_t *out = static_cast<uint8_t *>(buffer);
    for (UINTN i = 0; i < INITRD_SIZE; i++) out[i] = initrd_byte(i);
    *buffer_size = INITRD_SIZE;
    return EFI_SUCCESS;
}

// A devicetree with an empty root node: header, an empty reservation map,
// BEGIN_NODE "" / END_NODE / END, no strings.
const uint8_t DEVICETREE[] = {
    0xd0, 0x0d, 0xfe, 0xed, 0, 0, 0, 0x48,                          // magic, totalsize
    0,    0,    0,    0x38, 0, 0, 0, 0x48,                          // off_dt_struct, off_dt_strings
    0,    0,    0,    0x28, 0, 0, 0, 0x11,                          // off_mem_rsvmap, version 17
    0,    0,    0,    0x10, 0, 0, 0, 0,                             // last compatible version, boot cpu
    0,    0,    0,    0,    0, 0, 0, 0x10,                          // size_dt_strings, size_dt_struct
    0,    0,    0,    0,    0, 0, 0, 0,                             // reservation map terminator
    0,    0,    0,    0,    0, 0, 0, 0,    0, 0, 0, 1, 0, 0, 0, 0,  // FDT_BEGIN_NODE, name ""
    0,    0,    0,    2,    0, 0, 0, 9,                             // FDT_END_NODE, FDT_END
};
static_assert(sizeof(DEVICETREE) == 0x48);

EFI_STATUS install_initrd(EFI_BOOT_SERVICES *bs) {
    initrd_path.vendor.Header.Type = MEDIA_DEVICE_PATH;
    initrd_path.vendor.Header.SubType = MEDIA_VENDOR_DP;
    device_path_set_node_length(&initrd_path.vendor.Header, sizeof(initrd_path.vendor));
    initrd_path.vendor.Guid = INITRD_MEDIA_GUID;
    initrd_path.end.Type = END_DEVICE_PATH_TYPE;
    initrd_path.end.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    device_path_set_node_length(&initrd_path.end, sizeof(initrd_path.end));
    initrd_load_file.LoadFile = serve_initrd;
    EFI_HANDLE handle = nullptr;
    return bs->InstallMultipleProtocolInterfaces(&handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &initrd_path,
                                                 &EFI_LOAD_FILE2_PROTOCOL_GUID, &initrd_load_file, nullptr);
}

EFI_STATUS install_tables(EFI_BOOT_SERVICES *bs) {
    void *seed = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiACPIReclaimMemory, 4 + SEED_SIZE, &seed);
    if (EFI_ERROR(status)) return status;
    uint8_t *bytes = static_cast<uint8_t *>(seed);
    bytes[0] = (uint8_t)SEED_SIZE;
    bytes[1] = bytes[2] = bytes[3] = 0;
    for (UINT32 i = 0; i < SEED_SIZE; i++) bytes[4 + i] = (uint8_t)(0xa0 + i);
    status = bs->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, seed);
    if (EFI_ERROR(status)) return status;

    status = bs->AllocatePool(EfiACPIReclaimMemory, sizeof(DEVICETREE), &installed_tree);
    if (EFI_ERROR(status)) return status;
    for (UINTN i = 0; i < sizeof(DEVICETREE); i++) static_cast<uint8_t *>(installed_tree)[i] = DEVICETREE[i];
    return bs->InstallConfigurationTable(&EFI_DTB_TABLE_GUID, installed_tree);
}

// After the probe (or whatever it was started through) returned: is the
// devicetree table the loader's own again? "own", "absent", or the other
// table's first 64 bytes.
void report_devicetree_after(EFI_SYSTEM_TABLE *st) {
    const void *table = nullptr;
    bool found = false;
    for (UINTN i = 0; i < st->NumberOfTableEntries && !found; i++)
        if (efi_guid_equal(st->ConfigurationTable[i].VendorGuid, EFI_DTB_TABLE_GUID)) {
            table = st->ConfigurationTable[i].VendorTable;
            found = true;
        }
    serial_text("\r\nBENCH-LOADER-DEVICETREE-AFTER ");
    if (!found)
        serial_text("absent");
    else if (table == installed_tree)
        serial_text("own");
    else
        serial_hex_bytes(table, 64);
    serial_text("\r\n");
}

// An unaccepted-memory table over 64 MiB at 64 GiB, far above the guest's
// RAM: no range of the memory map falls into it, so a kernel image that
// reuses it passes it on byte for byte.
constexpr UINT64 UNACCEPTED_TABLE_BASE = 0x1000000000ull, UNACCEPTED_TABLE_BITMAP_BYTES = 4;
constexpr UINT32 UNACCEPTED_TABLE_UNIT = 0x200000;

EFI_STATUS install_unaccepted_table(EFI_BOOT_SERVICES *bs, UINT32 version) {
    void *buffer = nullptr;
    EFI_STATUS status = bs->AllocatePool(EfiACPIReclaimMemory, 24 + 8, &buffer);
    if (EFI_ERROR(status)) return status;
    uint8_t *t = static_cast<uint8_t *>(buffer);
    const UINT64 fields[3] = {(UINT64)version | (UINT64)UNACCEPTED_TABLE_UNIT << 32, UNACCEPTED_TABLE_BASE,
                              UNACCEPTED_TABLE_BITMAP_BYTES};
    for (UINTN i = 0; i < 24; i++) t[i] = (uint8_t)(fields[i / 8] >> (8 * (i % 8)));
    for (UINTN i = 0; i < 8; i++) t[24 + i] = i < UNACCEPTED_TABLE_BITMAP_BYTES ? (uint8_t)(0xa5 ^ i) : 0;
    return bs->InstallConfigurationTable(&UNACCEPTED_MEMORY_TABLE_GUID, buffer);
}

const uint8_t RANDOM_SEED_VARIABLE[16] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                                          0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60};

bool options_contain(const EFI_LOADED_IMAGE_PROTOCOL *self, const CHAR16 *word) {
    const CHAR16 *text = (const CHAR16 *)self->LoadOptions;
    UINTN units = self->LoadOptionsSize / sizeof(CHAR16);
    UINTN length = 0;
    while (word[length]) length++;
    for (UINTN at = 0; text && at + length <= units; at++) {
        UINTN i = 0;
        while (i < length && text[at + i] == word[i]) i++;
        if (i == length) return true;
    }
    return false;
}

EFI_STATUS set_random_seed_variable(EFI_RUNTIME_SERVICES *rt) {
    return rt->SetVariable(u"RandomSeed", &RANDOM_SEED_TABLE_GUID,
                           EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                           sizeof(RANDOM_SEED_VARIABLE), RANDOM_SEED_VARIABLE);
}

EFI_STATUS set_variables(EFI_RUNTIME_SERVICES *rt) {
    const uint8_t volatile_data[] = {1, 2, 3};
    const CHAR16 text[] = u"bench";
    EFI_STATUS status = rt->SetVariable(u"BenchVolatile", &LOADER_VARIABLE_GUID,
                                        EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                                        sizeof(volatile_data), volatile_data);
    if (EFI_ERROR(status)) return status;
    return rt->SetVariable(u"BenchPersistent", &LOADER_VARIABLE_GUID,
                           EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                           sizeof(text), text);
}

UINTN device_path_size(const EFI_DEVICE_PATH_PROTOCOL *path) {
    const uint8_t *start = (const uint8_t *)path;
    const uint8_t *node = start;
    while (!device_path_is_end((const EFI_DEVICE_PATH_PROTOCOL *)node)) {
        UINT16 length = device_path_node_length((const EFI_DEVICE_PATH_PROTOCOL *)node);
        if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) break;
        node += length;
    }
    return (UINTN)(node - start);  // without the end node
}

bool volume_has_probe(EFI_BOOT_SERVICES *bs, EFI_HANDLE handle) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, (void **)&fs))) return false;
    EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
    if (EFI_ERROR(fs->OpenVolume(fs, &root))) return false;
    EFI_STATUS status = root->Open(root, &file, PROBE_PATH, EFI_FILE_MODE_READ, 0);
    if (!EFI_ERROR(status)) file->Close(file);
    root->Close(root);
    return !EFI_ERROR(status);
}

// The volume's device path with "\probe.efi" appended, in pool memory.
EFI_DEVICE_PATH_PROTOCOL *probe_device_path(EFI_BOOT_SERVICES *bs, EFI_HANDLE volume) {
    EFI_DEVICE_PATH_PROTOCOL *device = nullptr;
    if (EFI_ERROR(bs->HandleProtocol(volume, &EFI_DEVICE_PATH_PROTOCOL_GUID, (void **)&device))) return nullptr;
    UINTN prefix = device_path_size(device);
    UINTN file_node = sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(PROBE_PATH);
    uint8_t *path = nullptr;
    if (EFI_ERROR(
            bs->AllocatePool(EfiLoaderData, prefix + file_node + sizeof(EFI_DEVICE_PATH_PROTOCOL), (void **)&path)))
        return nullptr;
    for (UINTN i = 0; i < prefix; i++) path[i] = ((const uint8_t *)device)[i];
    EFI_DEVICE_PATH_PROTOCOL *node = (EFI_DEVICE_PATH_PROTOCOL *)(path + prefix);
    node->Type = MEDIA_DEVICE_PATH;
    node->SubType = MEDIA_FILEPATH_DP;
    device_path_set_node_length(node, (UINT16)file_node);
    const uint8_t *name = (const uint8_t *)PROBE_PATH;
    for (UINTN i = 0; i < sizeof(PROBE_PATH); i++) path[prefix + sizeof(EFI_DEVICE_PATH_PROTOCOL) + i] = name[i];
    EFI_DEVICE_PATH_PROTOCOL *end = (EFI_DEVICE_PATH_PROTOCOL *)(path + prefix + file_node);
    end->Type = END_DEVICE_PATH_TYPE;
    end->SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    device_path_set_node_length(end, sizeof(EFI_DEVICE_PATH_PROTOCOL));
    return (EFI_DEVICE_PATH_PROTOCOL *)path;
}

EFI_DEVICE_PATH_PROTOCOL *find_probe(EFI_BOOT_SERVICES *bs) {
    UINTN count = 0;
    EFI_HANDLE *volumes = nullptr;
    if (EFI_ERROR(bs->LocateHandleBuffer(ByProtocol, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &count, &volumes)))
        return nullptr;
    EFI_DEVICE_PATH_PROTOCOL *path = nullptr;
    for (UINTN i = 0; i < count && !path; i++)
        if (volume_has_probe(bs, volumes[i])) path = probe_device_path(bs, volumes[i]);
    bs->FreePool(volumes);
    return path;
}

void connect_all(EFI_BOOT_SERVICES *bs) {
    UINTN count = 0;
    EFI_HANDLE *handles = nullptr;
    if (EFI_ERROR(bs->LocateHandleBuffer(AllHandles, nullptr, nullptr, &count, &handles))) return;
    for (UINTN i = 0; i < count; i++) bs->ConnectController(handles[i], nullptr, nullptr, 1);
    bs->FreePool(handles);
}

EFI_STATUS fail(const char *step, EFI_STATUS status) {
    serial_text("\r\nBENCH-LOADER-FAILED ");
    serial_text(step);
    serial_char(' ');
    serial_hex_u64(status);
    serial_text("\r\n");
    return status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
    EFI_BOOT_SERVICES *bs = system_table->BootServices;
    EFI_LOADED_IMAGE_PROTOCOL *self = nullptr;
    EFI_STATUS status = bs->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&self);
    if (EFI_ERROR(status)) return fail("loaded-image", status);
    if (EFI_ERROR(status = install_initrd(bs))) return fail("initrd", status);
    if (EFI_ERROR(status = install_tables(bs))) return fail("tables", status);
    if (EFI_ERROR(status = set_variables(system_table->RuntimeServices))) return fail("variables", status);
    if (options_contain(self, u"bench.random-seed-variable") &&
        EFI_ERROR(status = set_random_seed_variable(system_table->RuntimeServices)))
        return fail("random-seed-variable", status);
    for (UINT32 version = 1; version <= 2; version++) {
        const CHAR16 *word = version == 1 ? u"bench.unaccepted-table-v1" : u"bench.unaccepted-table-v2";
        if (options_contain(self, word) && EFI_ERROR(status = install_unaccepted_table(bs, version)))
            return fail("unaccepted-table", status);
    }

    EFI_DEVICE_PATH_PROTOCOL *path = find_probe(bs);
    if (!path) {
        // Started early (QEMU's -kernel runs before the boot options), the
        // disks may not have been connected yet.
        connect_all(bs);
        path = find_probe(bs);
    }
    if (!path) return fail("find-probe", EFI_NOT_FOUND);

    EFI_HANDLE child = nullptr;
    status = bs->LoadImage(0, image, path, nullptr, 0, &child);
    bs->FreePool(path);
    if (EFI_ERROR(status)) return fail("load-image", status);
    EFI_LOADED_IMAGE_PROTOCOL *probe = nullptr;
    status = bs->HandleProtocol(child, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&probe);
    if (EFI_ERROR(status)) return fail("probe-loaded-image", status);
    probe->LoadOptions = self->LoadOptions;
    probe->LoadOptionsSize = self->LoadOptionsSize;
    status = bs->StartImage(child, nullptr, nullptr);
    report_devicetree_after(system_table);
    return status;
}

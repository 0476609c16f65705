// The probe: a UEFI application that stands in for a kernel image on the
// boot bench. Whoever starts it, it writes one report of what it was handed
// (load options, initrd, loader variables, configuration tables, TPM state,
// Secure Boot state) to the serial port and then leaves as its load options
// ask. The format is described in README.md beside this file; the bench's
// parser lives in tests/boot/bench/probe_report.py.
#include "efi/efi.h"
#include "efi/protocol/device-path.h"
#include "efi/protocol/load-file.h"
#include "efi/protocol/loaded-image.h"
#include "fundamental/sha256.h"
#include "tests/loaders/uefi-common/port-io.h"
#include "tests/loaders/uefi-common/serial.h"
#include "tests/probe/options.h"
#include "tests/probe/tpm.h"

namespace {

// Only the debug-exit way of leaving writes here. The isa-debug-exit device has to sit at this
// same port for the write to end the guest.
constexpr uint16_t DEBUG_EXIT_PORT = 0xf4;
// The header starts with the bytes d0 0d fe ed. The value is compared with the result of
// load_be32, so it is written here in reading order.
constexpr uint32_t FDT_MAGIC = 0xd00dfeed;
// Larger tables than this are reported by size only: no sane devicetree or
// seed comes near it, and a corrupt size must not flood the serial log.
constexpr uint32_t TABLE_DUMP_LIMIT = 1u << 20;

#if defined(__x86_64__)
constexpr const char *ARCH_NAME = "x64";
#else
// Every build that is not x86-64 reports itself as ia32, so a further architecture needs a branch
// of its own.
constexpr const char *ARCH_NAME = "ia32";
#endif

// Packed because a device path is walked by node length: the end node must follow the vendor node
// with no padding between them.
struct initrd_device_path {
    VENDOR_DEVICE_PATH vendor;
    EFI_DEVICE_PATH_PROTOCOL end;
} __attribute__((packed));

// Writes one complete report line, as do the two helpers below. The closing serial_line("") ends
// the line, so the next key starts on a fresh one.
void line_decimal(const char *key, uint64_t value) {
    serial_key(key);
    serial_decimal(value);
    serial_line("");
}

void line_hex_u64(const char *key, uint64_t value) {
    serial_key(key);
    serial_hex_u64(value);
    serial_line("");
}

// A size of 0 leaves the value empty but still writes the key, so a reader can tell empty data
// from a line that was never written.
void line_hex_bytes(const char *key, const void *data, size_t size) {
    serial_key(key);
    serial_hex_bytes(data, size);
    serial_line("");
}

// Firmware vendor text, narrowed to printable ASCII.
void report_firmware(EFI_SYSTEM_TABLE *system_table) {
    serial_key("firmware.vendor");
    // A null vendor leaves the value empty. Control characters and anything beyond ASCII become
    // '?', so vendor text cannot break the line it stands on.
    if (const CHAR16 *vendor = system_table->FirmwareVendor)
        for (; *vendor; vendor++) serial_char(*vendor >= 0x20 && *vendor < 0x7f ? (char)*vendor : '?');
    serial_line("");
    line_hex_u64("firmware.revision", system_table->FirmwareRevision);
    line_hex_u64("uefi.revision", system_table->Hdr.Revision);
}

// Counts the bytes of a path including its end node: a 20-byte vendor node followed by the 4-byte
// end node gives 24. If a node is malformed, the result covers only the nodes before it and no end
// node.
UINTN device_path_size(const EFI_DEVICE_PATH_PROTOCOL *path) {
    const uint8_t *start = (const uint8_t *)path;
    const uint8_t *node = start;
    // A node shorter than its header would loop forever: stop there.
    while (!device_path_is_end((const EFI_DEVICE_PATH_PROTOCOL *)node)) {
        UINT16 length = device_path_node_length((const EFI_DEVICE_PATH_PROTOCOL *)node);
        if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return (UINTN)(node - start);
        node += length;
    }
    return (UINTN)(node - start) + sizeof(EFI_DEVICE_PATH_PROTOCOL);
}

// Where the probe was loaded from: the device's path (partition and disk)
// and the file path within it, both as raw device-path bytes.
void report_image_paths(EFI_BOOT_SERVICES *boot_services, EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
    // Writes nothing in this case; report_load_options reports the missing protocol with a line of
    // its own.
    if (!loaded_image) return;
    EFI_DEVICE_PATH_PROTOCOL *device = nullptr;
    // An image without a device handle and a device without a path both end up as "absent".
    if (loaded_image->DeviceHandle &&
        !EFI_ERROR(boot_services->HandleProtocol(loaded_image->DeviceHandle, &EFI_DEVICE_PATH_PROTOCOL_GUID,
                                                 (void **)&device)) &&
        device)
        line_hex_bytes("image.device_path", device, device_path_size(device));
    else
        serial_line("image.device_path=absent");
    if (loaded_image->FilePath)
        line_hex_bytes("image.file_path", loaded_image->FilePath, device_path_size(loaded_image->FilePath));
    else
        serial_line("image.file_path=absent");
}

void report_load_options(EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
    if (!loaded_image) {
        serial_line("load_options.error=no-loaded-image");
        return;
    }
    // The size is written as the firmware gave it, even when the pointer is null. A nonzero size
    // next to an empty hex line therefore means that the options had no data behind them.
    line_decimal("load_options.size", loaded_image->LoadOptionsSize);
    line_hex_bytes("load_options.hex", loaded_image->LoadOptions,
                   loaded_image->LoadOptions ? loaded_image->LoadOptionsSize : 0);
}

// The value takes one of three forms: "absent", the status of a failed read, or the variable's
// bytes in hex. Data longer than the 64-byte buffer shows up as the buffer-too-small status and
// not as cut-off bytes.
void report_global_variable(EFI_RUNTIME_SERVICES *runtime, const CHAR16 *name, const char *key) {
    uint8_t data[64];
    UINTN size = sizeof(data);
    UINT32 attributes = 0;
    EFI_STATUS status = runtime->GetVariable(name, &EFI_GLOBAL_VARIABLE_GUID, &attributes, &size, data);
    serial_key(key);
    if (status == EFI_NOT_FOUND)
        serial_text("absent");
    else if (EFI_ERROR(status))
        serial_hex_u64(status);
    else
        serial_hex_bytes(data, size);
    serial_line("");
}

// Asks for at least one byte, so that null means failure and never an empty request. The caller
// releases the buffer with FreePool.
void *allocate(EFI_BOOT_SERVICES *boot_services, UINTN size) {
    void *buffer = nullptr;
    if (EFI_ERROR(boot_services->AllocatePool(EfiLoaderData, size ? size : 1, &buffer))) return nullptr;
    return buffer;
}

// Finds the initrd as a kernel would: it builds the vendor media path, looks up the handle
// carrying LoadFile2 on that path, asks for the size and then reads the data into pages. What it
// reports is size and SHA-256; the bytes themselves follow only when dump is set, as they can be
// many.
void report_initrd(EFI_BOOT_SERVICES *boot_services, bool dump) {
    initrd_device_path path = {};
    path.vendor.Header.Type = MEDIA_DEVICE_PATH;
    path.vendor.Header.SubType = MEDIA_VENDOR_DP;
    device_path_set_node_length(&path.vendor.Header, sizeof(path.vendor));
    path.vendor.Guid = INITRD_MEDIA_GUID;
    path.end.Type = END_DEVICE_PATH_TYPE;
    path.end.SubType = END_ENTIRE_DEVICE_PATH_SUBTYPE;
    device_path_set_node_length(&path.end, sizeof(path.end));

    // LocateDevicePath moves this pointer past the part it matched. What remains is handed to both
    // LoadFile calls below, while the path itself stays alive on the stack.
    EFI_DEVICE_PATH_PROTOCOL *remaining = &path.vendor.Header;
    EFI_HANDLE handle = nullptr;
    EFI_LOAD_FILE2_PROTOCOL *load_file = nullptr;
    if (EFI_ERROR(boot_services->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &remaining, &handle)) ||
        EFI_ERROR(boot_services->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID, (void **)&load_file)) ||
        !load_file) {
        serial_line("initrd=absent");
        return;
    }
    serial_line("initrd=present");
    // With no buffer and size 0 the call only asks for the length, so EFI_BUFFER_TOO_SMALL is the
    // normal answer. EFI_SUCCESS here means an empty initrd; any other status is reported and ends
    // the section.
    UINTN size = 0;
    EFI_STATUS status = load_file->LoadFile(load_file, remaining, 0, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL && status != EFI_SUCCESS) {
        line_hex_u64("initrd.error", status);
        return;
    }
    EFI_PHYSICAL_ADDRESS pages = 0;
    // Rounds up to whole 4 KiB pages: 65537 bytes take 17. An empty initrd still gets one page, so
    // the allocation and the FreePages below need no special case.
    UINTN page_count = EFI_SIZE_TO_PAGES(size ? size : 1);
    if (EFI_ERROR(boot_services->AllocatePages(AllocateAnyPages, EfiLoaderData, page_count, &pages))) {
        serial_line("initrd.error=out-of-memory");
        return;
    }
    void *buffer = (void *)(UINTN)pages;
    // A separate variable, because the second call overwrites it with the length it delivered.
    // That length is the one hashed and reported.
    UINTN read_size = size;
    // An empty initrd is not read again; it is reported with size 0 and the digest of no data.
    status = size ? load_file->LoadFile(load_file, remaining, 0, &read_size, buffer) : EFI_SUCCESS;
    if (EFI_ERROR(status)) {
        line_hex_u64("initrd.error", status);
    } else {
        uint8_t digest[SHA256_DIGEST_SIZE];
        sha256_direct(buffer, read_size, digest);
        line_decimal("initrd.size", read_size);
        line_hex_bytes("initrd.sha256", digest, sizeof(digest));
        if (dump) line_hex_bytes("initrd.hex", buffer, read_size);
    }
    boot_services->FreePages(pages, page_count);
}

// Walks all firmware variables and reports those under the boot-loader vendor GUID, one line each:
// name in hex, then attributes and data, or "error" and a status.
void report_loader_variables(EFI_BOOT_SERVICES *boot_services, EFI_RUNTIME_SERVICES *runtime) {
    UINTN capacity = 256;
    CHAR16 *name = (CHAR16 *)allocate(boot_services, capacity);
    if (!name) {
        serial_line("variables.error=out-of-memory");
        return;
    }
    // An empty name starts the enumeration. From then on name and vendor hold the previous result,
    // which the next call needs to find its successor, so nothing in the loop may change them.
    name[0] = 0;
    EFI_GUID vendor = {};
    uint32_t count = 0;
    for (;;) {
        UINTN size = capacity;
        EFI_STATUS status = runtime->GetNextVariableName(&size, name, &vendor);
        // The call has put the needed size into size. The old name must be copied over before the
        // retry, or the walk would lose its place. With a 256-byte buffer and a name of 300 bytes,
        // capacity becomes 300 and the same step is repeated.
        if (status == EFI_BUFFER_TOO_SMALL) {
            CHAR16 *bigger = (CHAR16 *)allocate(boot_services, size);
            if (!bigger) break;
            for (UINTN i = 0; i < capacity / sizeof(CHAR16); i++) bigger[i] = name[i];
            boot_services->FreePool(name);
            name = bigger;
            capacity = size;
            continue;
        }
        // This is the regular end of the list and not an error.
        if (status == EFI_NOT_FOUND) break;
        if (EFI_ERROR(status)) {
            line_hex_u64("variables.error", status);
            break;
        }
        if (!efi_guid_equal(vendor, LOADER_VARIABLE_GUID)) continue;

        UINT32 attributes = 0;
        UINTN data_size = 0;
        void *data = nullptr;
        // Asks for the size first, then allocates and reads. A failure at either point lands in
        // status and is written on the variable's own line, so the walk goes on.
        status = runtime->GetVariable(name, &vendor, &attributes, &data_size, nullptr);
        if (status == EFI_BUFFER_TOO_SMALL) {
            data = allocate(boot_services, data_size);
            status = data ? runtime->GetVariable(name, &vendor, &attributes, &data_size, data) : EFI_OUT_OF_RESOURCES;
        }
        // The name goes out as raw UTF-16 bytes without its terminator, so a comma or control
        // character in it cannot upset the line format. "BenchVolatile" has 13 units and gives 26
        // bytes.
        UINTN name_length = 0;
        while (name[name_length]) name_length++;
        serial_key("variable");
        serial_hex_bytes(name, name_length * sizeof(CHAR16));
        serial_char(',');
        if (EFI_ERROR(status)) {
            serial_text("error,");
            serial_hex_u64(status);
        } else {
            serial_hex_u64(attributes);
            serial_char(',');
            serial_hex_bytes(data, data_size);
        }
        serial_line("");
        if (data) boot_services->FreePool(data);
        // Counts every line written above, including those that carry an error.
        count++;
    }
    line_decimal("variables.count", count);
    boot_services->FreePool(name);
}

// Devicetree headers are big-endian whatever the CPU. The casts come before the shifts so that a
// top byte such as 0xd0 is not shifted into the sign bit of an int.
uint32_t load_be32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

// The size is written in any case; the contents follow up to and including TABLE_DUMP_LIMIT.
void report_table_contents(const char *prefix_size, const char *prefix_hex, const uint8_t *data, uint32_t size) {
    line_decimal(prefix_size, size);
    if (size <= TABLE_DUMP_LIMIT) line_hex_bytes(prefix_hex, data, size);
}

// Makes two passes, so the list of all table GUIDs stands together before the contents of the
// random seed and the devicetree.
void report_configuration_tables(EFI_SYSTEM_TABLE *system_table) {
    for (UINTN i = 0; i < system_table->NumberOfTableEntries; i++) {
        const EFI_CONFIGURATION_TABLE &entry = system_table->ConfigurationTable[i];
        serial_key("config_table");
        serial_guid(entry.VendorGuid);
        serial_line("");
    }
    for (UINTN i = 0; i < system_table->NumberOfTableEntries; i++) {
        const EFI_CONFIGURATION_TABLE &entry = system_table->ConfigurationTable[i];
        const uint8_t *table = (const uint8_t *)entry.VendorTable;
        // Such an entry was still listed by the first pass.
        if (!table) continue;
        if (efi_guid_equal(entry.VendorGuid, RANDOM_SEED_TABLE_GUID)) {
            // The table starts with a little-endian length that does not count its own four bytes.
            // The bench's seed begins 20 00 00 00, so 32 bytes are reported from offset 4.
            uint32_t size = (uint32_t)table[0] | ((uint32_t)table[1] << 8) | ((uint32_t)table[2] << 16) |
                            ((uint32_t)table[3] << 24);
            report_table_contents("random_seed.size", "random_seed.hex", table + 4, size);
        } else if (efi_guid_equal(entry.VendorGuid, EFI_DTB_TABLE_GUID)) {
            // The size field means something only behind the right magic, so on a mismatch just
            // the four bytes found are reported.
            if (load_be32(table) != FDT_MAGIC) {
                line_hex_bytes("devicetree.bad_magic", table, 4);
                continue;
            }
            // The total size at offset 4 includes the header, so the dump starts at the table
            // itself, unlike the seed. The bench's tree gives 0x48, or 72 bytes.
            report_table_contents("devicetree.size", "devicetree.hex", table, load_be32(table + 4));
        }
    }
}

// Announces how the probe will leave. It has to be written beforehand, since a power-off or debug
// exit leaves no chance to report afterwards.
void report_exit(const probe_options &options) {
    serial_key("exit");
    switch (options.exit_kind) {
    case PROBE_EXIT_RETURN:
        serial_text("return ");
        serial_hex_u64(options.status);
        break;
    case PROBE_EXIT_POWEROFF:
        serial_text("poweroff");
        break;
    case PROBE_EXIT_DEBUG_PORT:
        serial_text("debug-exit ");
        serial_decimal(options.debug_exit_value);
        break;
    }
    serial_line("");
}

}  // namespace

// Writes the whole report between the BEGIN and END markers, then waits if asked and leaves. A
// missing loaded-image protocol is not fatal: the options are then parsed from empty input and the
// other sections still run.
extern "C" EFI_STATUS EFIAPI efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table) {
    EFI_BOOT_SERVICES *boot_services = system_table->BootServices;
    EFI_RUNTIME_SERVICES *runtime = system_table->RuntimeServices;

    EFI_LOADED_IMAGE_PROTOCOL *loaded_image = nullptr;
    if (EFI_ERROR(boot_services->HandleProtocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, (void **)&loaded_image)))
        loaded_image = nullptr;
    probe_options options = loaded_image ? probe_parse_options(loaded_image->LoadOptions, loaded_image->LoadOptionsSize)
                                         : probe_parse_options(nullptr, 0);

    // The console may have left the cursor mid-line: start on a fresh one.
    serial_text("\r\n");
    serial_line("PROBE-REPORT-BEGIN");
    serial_line("probe.version=1");
    serial_key("arch");
    serial_line(ARCH_NAME);
    report_firmware(system_table);
    report_image_paths(boot_services, loaded_image);
    report_load_options(loaded_image);
    report_global_variable(runtime, u"SecureBoot", "secure_boot");
    report_global_variable(runtime, u"SetupMode", "setup_mode");
    report_initrd(boot_services, options.dump_initrd);
    report_loader_variables(boot_services, runtime);
    report_configuration_tables(system_table);
    probe_report_tpm(boot_services);
    report_exit(options);
    serial_line("PROBE-REPORT-END");

    // Time for the bench to look at the screen while the probe still runs.
    for (uint32_t i = 0; i < options.stall_seconds; i++) boot_services->Stall(1000000);

    // Runs only after the END marker is out, because two of these ways can stop the machine.
    switch (options.exit_kind) {
    case PROBE_EXIT_POWEROFF:
        runtime->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
        break;
    case PROBE_EXIT_DEBUG_PORT:
        port_out32(DEBUG_EXIT_PORT, options.debug_exit_value);
        break;
    case PROBE_EXIT_RETURN:
        break;
    }
    // Reached for a plain return, and also when the debug-port write did not end the guest.
    return options.status;
}

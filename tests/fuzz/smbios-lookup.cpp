// The kernel image entry stub's SMBIOS string lookup: a record as the
// firmware's SMBIOS protocol returns it, every string number looked up in it,
// and the Apple set-OS step that compares the type 1 Product Name with its
// list of models.
//
// Input: a flags byte (bit 0: the firmware has the set-OS protocol; bits 1-2:
// its version), then one record: the formatted area (its Length byte at
// offset 1) and the strings. The firmware ends every record's string set
// with an empty string; the target appends the two NULs that guarantee it,
// and skips records whose formatted area is longer than the input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bootproto/boot-params.h"
#include "efi/protocol/apple.h"
#include "efi/protocol/smbios.h"
#include "kernel-image/entry-stub/apple-quirks.h"
#include "kernel-image/entry-stub/firmware-call.h"
#include "kernel-image/entry-stub/smbios-lookup.h"
#include "tests/fuzz/firmware-shim.h"

namespace {

const char *const MODELS[] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

struct Fake {
    const uint8_t *record;
    bool set_os;
    int version_calls, vendor_calls;
} fake;

EFI_STATUS EFIAPI get_next(const EFI_SMBIOS_PROTOCOL *, EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TYPE *type,
                           EFI_SMBIOS_TABLE_HEADER **record, EFI_HANDLE *) {
    if (*handle != SMBIOS_HANDLE_PI_RESERVED || *type != fake.record[0]) return EFI_NOT_FOUND;
    *record = (EFI_SMBIOS_TABLE_HEADER *)fake.record;
    *handle = 0;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_os_version(const char *) {
    fake.version_calls++;
    return EFI_SUCCESS;
}
EFI_STATUS EFIAPI set_os_vendor(const char *) {
    fake.vendor_calls++;
    return EFI_DEVICE_ERROR;
}

EFI_SMBIOS_PROTOCOL smbios = {nullptr, nullptr, nullptr, get_next, 3, 0};
APPLE_SET_OS_PROTOCOL set_os = {0, set_os_version, set_os_vendor};

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *guid, void *, void **interface) {
    *interface = nullptr;
    if (memcmp(guid, &EFI_SMBIOS_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0)
        *interface = &smbios;
    else if (fake.set_os && memcmp(guid, &APPLE_SET_OS_PROTOCOL_GUID, sizeof(EFI_GUID)) == 0)
        *interface = &set_os;
    return *interface ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// String `number` of the record (0 and 1: the first), or null once the set
// ends before it; every read checked against the record's bytes.
const char *reference_string(const std::vector<uint8_t> &record, uint32_t number) {
    size_t at = record[1];
    for (uint32_t skip = 1; skip < number; skip++) {
        if (record[at] == 0) return nullptr;
        while (record[at]) at++;
        at++;
        if (at >= record.size()) abort();  // the two NULs keep every walk inside
    }
    return (const char *)record.data() + at;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 + sizeof(EFI_SMBIOS_TABLE_HEADER) || size > 0x10000) return -1;
    uint8_t flags = data[0];
    std::vector<uint8_t> record(data + 1, data + size);
    if (record[1] < sizeof(EFI_SMBIOS_TABLE_HEADER) || record[1] > record.size()) return -1;
    record.push_back(0);
    record.push_back(0);
    const EFI_SMBIOS_TABLE_HEADER *header = (const EFI_SMBIOS_TABLE_HEADER *)record.data();

    for (uint32_t number = 0; number < 256; number++) {
        uint8_t byte = (uint8_t)number;
        const char *text = smbios_record_string(header, &byte);
        if (text != reference_string(record, number)) abort();
    }
    if (smbios_record_string(nullptr, record.data()) != nullptr) abort();

    EFI_SYSTEM_TABLE *st = fuzz::system_table();
    system_table = st;
    firmware_is_native = 1;
    st->BootServices->LocateProtocol = locate_protocol;
    fake = {record.data(), (flags & 1) != 0, 0, 0};
    set_os.Version = (flags >> 1) & 3;
    if (locate_smbios_record(record[0]) != header) abort();

    // Apple firmware without the properties protocol: only the set-OS step.
    const char16_t apple[] = u"Apple";
    std::vector<char16_t> vendor(apple, apple + sizeof(apple) / sizeof(apple[0]));
    st->FirmwareVendor = (CHAR16 *)vendor.data();
    boot_params params = {};
    apply_apple_firmware_quirks(&params);
    st->FirmwareVendor = nullptr;

    bool listed = false;
    if (record[0] == 1 && record[1] > 5) {
        const char *model = reference_string(record, record[5]);
        for (const char *m : MODELS) listed |= model && strcmp(model, m) == 0;
    }
    bool called = listed && fake.set_os;
    if (fake.version_calls != (called && set_os.Version >= 1)) abort();
    if (fake.vendor_calls != (called && set_os.Version >= 2)) abort();
    if (params.hdr.setup_data != 0) abort();
    return 0;
}

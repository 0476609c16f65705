// Apple firmware: the device properties it keeps for the OS go to the kernel
// as a setup_data node of type 5, and on some laptop models the firmware is
// told which OS will run (it then leaves devices such as the second GPU
// powered).
#include "apple-quirks.h"

#include "boot-services.h"
#include "e820.h"
#include "efi-log.h"
#include "efi/protocol/apple.h"
#include "firmware-layout.h"
#include "fundamental/string-util.h"
#include "pool.h"
#include "smbios-lookup.h"

constexpr char16_t APPLE_VENDOR[] = u"Apple";
constexpr uint8_t SMBIOS_TYPE_SYSTEM_INFORMATION = 1;
constexpr uint32_t SMBIOS_SYSTEM_PRODUCT_NAME = 5;  // string number's offset in the type 1 record
// Rounds of the properties read: the blob may grow between the size query
// and the read, but not forever.
constexpr uint32_t PROPERTIES_READ_ROUNDS = 4;

// Models whose firmware wants to be told the OS.
static const char *const SET_OS_MODELS[] = {
    "MacBookPro11,3", "MacBookPro11,5", "MacBookPro13,3", "MacBookPro14,3",
    "MacBookPro15,1", "MacBookPro15,3", "MacBookPro16,1", "MacBookPro16,4",
};

bool firmware_vendor_is_apple() {
    const char16_t *vendor = (const char16_t *)(uintptr_t)firmware_read_word(system_table, SYSTEM_TABLE_FIRMWARE_VENDOR,
                                                                             SYSTEM_TABLE_FIRMWARE_VENDOR);
    if (!vendor) return false;
    // Unit by unit up to the first mismatch: a shorter vendor text is never
    // read past its NUL.
    for (uint32_t i = 0; i < sizeof(APPLE_VENDOR) / sizeof(APPLE_VENDOR[0]); i++)
        if (vendor[i] != APPLE_VENDOR[i]) return false;
    return true;
}

static EFI_STATUS get_all_properties(void *properties, void *buffer, uint64_t *size) {
    // The size is a UINT32 in both widths: the variable's high half stays 0.
    *size &= 0xffffffffull;
    return firmware_call_member(properties, APPLE_PROPERTIES_GET_ALL, APPLE_PROPERTIES32_GET_ALL, fw_ptr(properties),
                                fw_ptr(buffer), fw_ptr(size));
}

// The properties blob in a type-5 node at the end of the chain. False when
// the firmware has no properties protocol.
static bool retrieve_apple_properties(boot_params *params) {
    void *properties = nullptr;
    if (fw_locate_protocol(&APPLE_PROPERTIES_PROTOCOL_GUID, &properties) != EFI_SUCCESS || !properties) return false;
    if (firmware_read_word(properties, APPLE_PROPERTIES_VERSION, APPLE_PROPERTIES_VERSION) !=
        APPLE_PROPERTIES_PROTOCOL_VERSION) {
        stub_error("Unsupported properties proto version\n");
        return true;
    }
    uint64_t size = 0;
    get_all_properties(properties, nullptr, &size);
    for (uint32_t round = 0; round < PROPERTIES_READ_ROUNDS && size; round++) {
        setup_data *node = nullptr;
        uint64_t room = size;
        if (fw_allocate_pool(EfiLoaderData, sizeof(setup_data) + room, (void **)&node) != EFI_SUCCESS) {
            stub_error("Failed to allocate memory for 'properties'\n");
            return true;
        }
        EFI_STATUS status = get_all_properties(properties, node->data, &size);
        if (status == EFI_SUCCESS && size <= room) {
            node->next = 0;
            node->type = SETUP_DATA_APPLE_PROPERTIES;
            node->len = (uint32_t)size;
            append_setup_data(params, node);
            return true;
        }
        // A node whose read failed holds nothing the kernel should see; a
        // success that claims more than the buffer is no success.
        release_pool_ptr(&node);
        if (status != EFI_BUFFER_TOO_SMALL) return true;
    }
    return true;
}

static bool model_wants_set_os(const char *model) {
    if (!model) return false;
    for (const char *candidate : SET_OS_MODELS)
        if (str8_compare_n(model, candidate, SIZE_MAX) == 0) return true;
    return false;
}

static void apple_set_os(void) {
    const EFI_SMBIOS_TABLE_HEADER *record = locate_smbios_record(SMBIOS_TYPE_SYSTEM_INFORMATION);
    if (!record || record->Length <= SMBIOS_SYSTEM_PRODUCT_NAME) return;
    const char *model = smbios_record_string(record, (const uint8_t *)record + SMBIOS_SYSTEM_PRODUCT_NAME);
    if (!model_wants_set_os(model)) return;
    void *set_os = nullptr;
    if (fw_locate_protocol(&APPLE_SET_OS_PROTOCOL_GUID, &set_os) != EFI_SUCCESS || !set_os) return;
    uint64_t version = *(const uint64_t *)((const uint8_t *)set_os + APPLE_SET_OS_VERSION);
    if (version >= 2 && firmware_call_member(set_os, APPLE_SET_OS_SET_VENDOR, APPLE_SET_OS32_SET_VENDOR,
                                             fw_ptr("Apple Inc.")) != EFI_SUCCESS)
        stub_error("Failed to set OS vendor via apple_set_os\n");
    if (version >= 1 && firmware_call_member(set_os, APPLE_SET_OS_SET_VERSION, APPLE_SET_OS32_SET_VERSION,
                                             fw_ptr("Mac OS X 10.9")) != EFI_SUCCESS)
        stub_error("Failed to set OS version via apple_set_os\n");
}

void apply_apple_firmware_quirks(boot_params *params) {
    if (!firmware_vendor_is_apple()) return;
    retrieve_apple_properties(params);
    // The set-OS protocol is only called on 64-bit firmware.
    if (firmware_is_native) apple_set_os();
}

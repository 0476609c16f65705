// The stub's .hwids walk: the entry count, the choice by CHID and the
// compatible string a chosen entry names, over a table of exactly the
// input's bytes after the first. That first byte decides which entries the
// machine's CHIDs match (bit i: the i-th type of the match order takes the
// CHID of entry i), so that the choice is reached without finding SHA-1
// collisions. The table is also matched with the CHIDs of empty SMBIOS
// fields, and a chosen entry is offered to the .dtbauto fit test.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "boot/chid.h"
#include "boot/util.h"
#include "tests/fuzz/firmware-shim.h"

// The CHID types in the order they are matched.
static const uint8_t MATCH_ORDER[] = {3, 6, 8, 10, 4, 5, 7, 9, 11};

// A devicetree whose root "compatible" is "vendor,board" (as the boot
// tests build it).
static const uint8_t BOARD_DTB[] = {
    0xd0, 0x0d, 0xfe, 0xed, 0x00, 0x00, 0x00, 0xa0, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x8c, 0x00, 0x00,
    0x00, 0x28, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x11,
    0x00, 0x00, 0x00, 0x54, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x0c,
    0x00, 0x00, 0x00, 0x00, 0x62, 0x65, 0x6e, 0x63, 0x68, 0x20, 0x62, 0x6f, 0x61, 0x72, 0x64, 0x00, 0x00, 0x00,
    0x00, 0x03, 0x00, 0x00, 0x00, 0x0d, 0x00, 0x00, 0x00, 0x06, 0x76, 0x65, 0x6e, 0x64, 0x6f, 0x72, 0x2c, 0x62,
    0x6f, 0x61, 0x72, 0x64, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x63, 0x70, 0x75, 0x73, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x09, 0x6d, 0x6f, 0x64, 0x65,
    0x6c, 0x00, 0x63, 0x6f, 0x6d, 0x70, 0x61, 0x74, 0x69, 0x62, 0x6c, 0x65, 0x00, 0x00, 0x00, 0x00,
};

static void check_choice(const uint8_t *table, size_t length, const HwidDevice *device) {
    // The chosen entry lies inside the table, and so does its string.
    const uint8_t *at = (const uint8_t *)device;
    if (at < table || at + sizeof(HwidDevice) > table + length || (size_t)(at - table) % sizeof(HwidDevice) != 0)
        abort();
    if (device->descriptor != HWID_DEVICE_DESCRIPTOR_DEVICETREE) abort();
    uint32_t offset = device->compatible_offset;
    if (offset != 0 && (offset >= length || !memchr(table + offset, 0, length - offset))) abort();

    // As the section lookup offers a .dtbauto blob.
    alignas(8) uint8_t dtb[sizeof(BOARD_DTB)];
    memcpy(dtb, BOARD_DTB, sizeof(dtb));
    pe_use_this_dtb(dtb, sizeof(dtb), table, device, 0);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return -1;
    ST = fuzz::system_table();
    BS = ST->BootServices;
    RT = ST->RuntimeServices;

    // A private copy, so that AddressSanitizer bounds the section exactly.
    uint8_t pick = data[0];
    size_t length = size - 1;
    std::vector<uint8_t> section(data + 1, data + size);
    const uint8_t *table = length ? section.data() : (const uint8_t *)"";

    EFI_GUID chids[CHID_TYPES] = {};
    for (size_t i = 0; i < 8 && (i + 1) * sizeof(HwidDevice) <= length; i++)
        if (pick & (1u << i))
            memcpy(&chids[MATCH_ORDER[i]], table + i * sizeof(HwidDevice) + offsetof(HwidDevice, chid),
                   sizeof(EFI_GUID));

    const HwidDevice *device = NULL;
    if (chid_select(table, length, chids, &device) == EFI_SUCCESS) check_choice(table, length, device);

    chid_forget_smbios();
    device = NULL;
    if (chid_match(table, length, &device) == EFI_SUCCESS) check_choice(table, length, device);
    return 0;
}

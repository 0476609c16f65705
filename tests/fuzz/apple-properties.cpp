// The kernel image entry stub's read of Apple's device properties: the size
// query and the reads that follow it, whatever sizes and statuses the
// firmware answers, into one setup_data node of type 5.
//
// Input: a flags byte (bit 0: the vendor is "Apple", else one of its near
// misses; bit 1: no properties protocol; bit 2: a protocol version other than
// the one understood), a count of answers, that many answers {status index
// u8, size u32}, then the property bytes the firmware hands out. The fake
// firmware never writes more than the size the stub offered, but it may claim
// any size and any status.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "bootproto/boot-params.h"
#include "efi/protocol/apple.h"
#include "kernel-image/entry-stub/apple-quirks.h"
#include "kernel-image/entry-stub/firmware-call.h"
#include "tests/fuzz/firmware-shim.h"

namespace {

struct Answer {
    EFI_STATUS status;
    uint32_t size;
};

const EFI_STATUS STATUSES[] = {EFI_SUCCESS, EFI_BUFFER_TOO_SMALL, EFI_NOT_FOUND, EFI_DEVICE_ERROR};

struct Fake {
    bool has_protocol;
    std::vector<Answer> answers;
    size_t next;
    const uint8_t *blob;
    size_t blob_size;
    std::vector<std::vector<uint8_t>> written;  // what each successful read put into the buffer
} fake;

EFI_STATUS EFIAPI get_all(APPLE_PROPERTIES_PROTOCOL *, void *buffer, UINT32 *size) {
    if (fake.next >= fake.answers.size()) return EFI_DEVICE_ERROR;
    Answer a = fake.answers[fake.next++];
    uint32_t room = buffer ? *size : 0;
    std::vector<uint8_t> wrote;
    if (a.status == EFI_SUCCESS && buffer) {
        uint32_t n = a.size < room ? a.size : room;
        for (uint32_t i = 0; i < n; i++) wrote.push_back(fake.blob_size ? fake.blob[i % fake.blob_size] : (uint8_t)i);
        if (n) memcpy(buffer, wrote.data(), n);
    }
    fake.written.push_back(wrote);
    *size = a.size;
    return a.status;
}

APPLE_PROPERTIES_PROTOCOL properties = {};

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *guid, void *, void **interface) {
    *interface = nullptr;
    if (!fake.has_protocol || memcmp(guid, &APPLE_PROPERTIES_PROTOCOL_GUID, sizeof(EFI_GUID)) != 0)
        return EFI_NOT_FOUND;
    *interface = &properties;
    return EFI_SUCCESS;
}

const char16_t *const VENDORS[] = {u"Apple", u"Apple Inc.", u"APPLE", u"Appl"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return -1;
    uint8_t flags = data[0];
    size_t count = data[1], at = 2;
    if (size - at < count * 5) return -1;
    fake = {};
    fake.has_protocol = !(flags & 2);
    for (size_t i = 0; i < count; i++, at += 5) {
        uint32_t n;
        memcpy(&n, data + at + 1, 4);
        fake.answers.push_back({STATUSES[data[at] % 4], n % (1u << 16)});
    }
    fake.blob = data + at;
    fake.blob_size = size - at;

    EFI_SYSTEM_TABLE *st = fuzz::system_table();
    system_table = st;
    firmware_is_native = 1;
    st->BootServices->LocateProtocol = locate_protocol;
    // The vendor text in a block of its own size, so that reading past its
    // NUL is seen.
    const char16_t *vendor = VENDORS[(flags & 1) ? 0 : 1 + (flags >> 4) % 3];
    size_t vendor_units = 0;
    while (vendor[vendor_units]) vendor_units++;
    std::vector<char16_t> vendor_copy(vendor, vendor + vendor_units + 1);
    st->FirmwareVendor = (CHAR16 *)vendor_copy.data();
    properties.Version = (flags & 4) ? 0x20000 : APPLE_PROPERTIES_PROTOCOL_VERSION;
    properties.GetAll = get_all;

    boot_params params = {};
    apply_apple_firmware_quirks(&params);
    st->FirmwareVendor = nullptr;

    // At most one node: the properties exactly as the last read returned
    // them, and only after a read that succeeded within the room offered.
    setup_data *node = (setup_data *)(uintptr_t)params.hdr.setup_data;
    if (!node) return 0;
    if (!(flags & 1) || !fake.has_protocol || (flags & 4)) abort();
    if (node->next != 0 || node->type != SETUP_DATA_APPLE_PROPERTIES) abort();
    if (fake.next == 0 || fake.answers[fake.next - 1].status != EFI_SUCCESS) abort();
    const std::vector<uint8_t> &last = fake.written.back();
    if (node->len != fake.answers[fake.next - 1].size || node->len != last.size()) abort();
    if (!last.empty() && memcmp(node->data, last.data(), last.size()) != 0) abort();
    st->BootServices->FreePool(node);
    return 0;
}

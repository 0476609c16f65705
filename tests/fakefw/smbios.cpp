/*
 * Builds raw SMBIOS records and serves them through a fake SMBIOS protocol. Records are built with
 * a zero handle; get_next writes the real one, the record's index, when it returns the record. The
 * caller passes that handle back to continue, so the order of records must not change during a
 * walk.
 */
#include "fakefw/smbios.h"

namespace fakefw {

Bytes smbios_record(UINT8 type, const Bytes &formatted, const std::vector<std::string> &strings) {
    // The length covers header and formatted area, not strings: 5 formatted bytes give 9.
    Bytes record = {type, (UINT8)(4 + formatted.size()), 0, 0};
    record.insert(record.end(), formatted.begin(), formatted.end());
    for (const std::string &s : strings) {
        record.insert(record.end(), s.begin(), s.end());
        record.push_back(0);
    }
    // Without strings the set is still two NULs.
    if (strings.empty()) record.push_back(0);
    record.push_back(0);
    return record;
}

// Valid only while protocol is the first member of FakeSmbios.
static FakeSmbios *smbios_of(const EFI_SMBIOS_PROTOCOL *self) {
    return reinterpret_cast<FakeSmbios *>(const_cast<EFI_SMBIOS_PROTOCOL *>(self));
}

// Records after *handle (from the start for 0xfffe) whose type matches.
static EFI_STATUS EFIAPI get_next(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TYPE *type,
                                  EFI_SMBIOS_TABLE_HEADER **record, EFI_HANDLE *producer) {
    FakeSmbios *s = smbios_of(self);
    s->get_next_calls++;
    if (!handle || !record) return EFI_INVALID_PARAMETER;
    size_t start = *handle == SMBIOS_HANDLE_PI_RESERVED ? 0 : (size_t)*handle + 1;
    for (size_t i = start; i < s->records.size(); i++) {
        Bytes &bytes = s->records[i];
        if (type && bytes[0] != *type) continue;
        bytes[2] = (UINT8)i;
        bytes[3] = (UINT8)(i >> 8);
        *handle = (EFI_SMBIOS_HANDLE)i;
        *record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(bytes.data());
        if (producer) *producer = nullptr;
        return EFI_SUCCESS;
    }
    *handle = SMBIOS_HANDLE_PI_RESERVED;
    return EFI_NOT_FOUND;
}

void FakeSmbios::install(FakeFirmware &fw) {
    protocol = {};
    protocol.GetNext = get_next;
    protocol.MajorVersion = 3;
    // The firmware is given the member's address, so this object must stay in place while
    // installed.
    handle = fw.install_protocol(nullptr, EFI_SMBIOS_PROTOCOL_GUID, &protocol);
}

}  // namespace fakefw

/*
 * Stands in for two Apple firmware protocols by filling protocol tables with local functions that
 * answer from test-set fields. The properties call finds its fake through the protocol pointer it
 * receives. The set-OS calls have no such pointer, so install must first store the fake in a
 * file-wide variable.
 */
#include "fakefw/apple.h"

#include <cstring>

namespace fakefw {

// Valid because protocol is the first member, so both pointers share one address.
static FakeAppleProperties *properties_of(APPLE_PROPERTIES_PROTOCOL *self) {
    return reinterpret_cast<FakeAppleProperties *>(self);
}

static EFI_STATUS EFIAPI get_all(APPLE_PROPERTIES_PROTOCOL *self, void *buffer, UINT32 *size) {
    FakeAppleProperties *p = properties_of(self);
    if (!size) return EFI_INVALID_PARAMETER;
    p->size_arguments.push_back(*size);
    // Growth comes before the size check, so a buffer sized by an earlier query is now short: with
    // 100 bytes growing by 8, a 100-byte read gets EFI_BUFFER_TOO_SMALL and size 108.
    if (buffer && p->grow_per_read && p->grow_reads) {
        p->blob.resize(p->blob.size() + p->grow_per_read, 0x5a);
        p->grow_reads--;
    }
    if (!buffer || *size < p->blob.size()) {
        *size = (UINT32)p->blob.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    if (p->read_status != EFI_SUCCESS) {
        memset(buffer, 0x3c, *size);
        return p->read_status;
    }
    memcpy(buffer, p->blob.data(), p->blob.size());
    *size = p->reported_size_override ? p->reported_size_override : (UINT32)p->blob.size();
    return EFI_SUCCESS;
}

void FakeAppleProperties::install(FakeFirmware &fw, UINTN version) {
    protocol = {};
    protocol.Version = version;
    protocol.GetAll = get_all;
    handle = fw.install_protocol(nullptr, APPLE_PROPERTIES_PROTOCOL_GUID, &protocol);
}

static FakeAppleSetOs *installed_set_os;

static EFI_STATUS EFIAPI set_os_version(const char *version) {
    installed_set_os->calls.push_back(std::string("version:") + version);
    return installed_set_os->status;
}

static EFI_STATUS EFIAPI set_os_vendor(const char *vendor) {
    installed_set_os->calls.push_back(std::string("vendor:") + vendor);
    return installed_set_os->status;
}

void FakeAppleSetOs::install(FakeFirmware &fw, UINT64 version) {
    protocol.Version = version;
    protocol.SetOsVersion = set_os_version;
    protocol.SetOsVendor = set_os_vendor;
    installed_set_os = this;
    handle = fw.install_protocol(nullptr, APPLE_SET_OS_PROTOCOL_GUID, &protocol);
}

FakeAppleSetOs::~FakeAppleSetOs() {
    // Clears the pointer only if it still refers to this fake; a later install keeps its
    // registration.
    if (installed_set_os == this) installed_set_os = nullptr;
}

}  // namespace fakefw

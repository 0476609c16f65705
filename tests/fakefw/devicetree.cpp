// The devicetree fixup protocol, and the SMBIOS table that hardware IDs
// are computed from.
#include <cstring>

#include "efi/guids.h"
#include "fakefw/internal.h"

namespace fakefw {

// Gives code under test two firmware data sources: a fixup protocol that records each accepted
// call before an optional test callback answers it, and an SMBIOS 3 entry point built by hand
// around a copy of the test's structure bytes. The protocol, its record and the table bytes live
// in the firmware state, because the code under test holds raw pointers into them. Reinstalling
// the protocol clears its callback and record but keeps its handle.
static EFI_STATUS EFIAPI dt_fixup(EFI_DT_FIXUP_PROTOCOL *self, void *fdt, UINTN *buffer_size, UINT32 flags) {
    if (!enter_boot_service("DtFixup.Fixup")) return EFI_UNSUPPORTED;
    FakeDtFixup *d = fw().state->dt_fixup.get();
    if (!d || &d->protocol != self || !fdt || !buffer_size) return EFI_INVALID_PARAMETER;
    const UINT8 *bytes = (const UINT8 *)fdt;
    d->calls.push_back({fdt, *buffer_size, flags, Bytes(bytes, bytes + (*buffer_size < 64 ? *buffer_size : 64))});
    return d->fixup ? d->fixup(fdt, buffer_size, flags) : EFI_SUCCESS;
}

FakeDtFixup &FakeFirmware::install_dt_fixup() {
    // Saved before the reset below, which would clear it; line by line the object is then refilled
    // at the same address.
    EFI_HANDLE existing = state->dt_fixup ? state->dt_fixup->handle : nullptr;
    if (!state->dt_fixup) state->dt_fixup = std::make_unique<FakeDtFixup>();
    *state->dt_fixup = FakeDtFixup{};
    dt_fixup = state->dt_fixup.get();
    dt_fixup->protocol.Revision = 0x00010000;
    dt_fixup->protocol.Fixup = ::fakefw::dt_fixup;
    dt_fixup->handle = existing ? existing : install_protocol(nullptr, EFI_DT_FIXUP_PROTOCOL_GUID, &dt_fixup->protocol);
    return *dt_fixup;
}

void FakeFirmware::install_smbios3(const Bytes &structures) {
    state->owned_bytes.push_back(structures);
    const Bytes &table = state->owned_bytes.back();
    Bytes entry(0x18, 0);
    memcpy(entry.data(), "_SM3_", 5);
    entry[6] = 0x18;
    UINT32 size = (UINT32)table.size();
    memcpy(entry.data() + 0x0C, &size, 4);
    // The entry point stores this raw address, so it must point at the kept copy, not at the
    // caller's vector.
    UINT64 address = (UINT64)(uintptr_t)table.data();
    memcpy(entry.data() + 0x10, &address, 8);
    state->owned_bytes.push_back(entry);
    bs->InstallConfigurationTable(&EFI_SMBIOS3_TABLE_GUID, state->owned_bytes.back().data());
}

}  // namespace fakefw

// Runtime services: the variable store, time, the high monotonic count and
// ResetSystem; the rest is unsupported.
#include <cstring>

#include "fakefw/internal.h"

namespace fakefw {

// Attribute bits that set_variable accepts; a bit outside this mask is refused before the store is
// searched.
static constexpr UINT32 kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                           EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_APPEND_WRITE;

// Name and vendor GUID must both match, so one name under two GUIDs is two variables. Visibility
// is ignored here and left to the callers. The iterator goes stale once the store gains or loses
// an entry.
static std::vector<Variable>::iterator find_variable(std::u16string_view name, const EFI_GUID &vendor) {
    auto &vars = fw().variables;
    for (auto it = vars.begin(); it != vars.end(); ++it)
        if (it->name == name && efi_guid_equal(it->vendor, vendor)) return it;
    return vars.end();
}

// A variable the caller may see now (boot-service-only ones vanish at exit).
static bool visible(const Variable &v) {
    return !fw().boot_services_exited || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS);
}

// The entry for the given name is tried first, then one shared fallback entry. An entry holding
// EFI_SUCCESS counts as no fault, so it does not shield its name from the fallback.
static EFI_STATUS injected(const std::map<std::u16string, EFI_STATUS> &faults, const std::u16string &name) {
    auto it = faults.find(name);
    if (it != faults.end() && it->second != EFI_SUCCESS) return it->second;
    it = faults.find(u"");
    if (it != faults.end() && it->second != EFI_SUCCESS) return it->second;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes, UINTN *data_size,
                                      void *data) {
    enter_runtime_service("GetVariable");
    FakeFirmware &f = fw();
    if (!name || !vendor || !data_size || !name[0]) return EFI_INVALID_PARAMETER;
    std::u16string key(name);
    // Faults come before the lookup, so one can be returned even for a variable that is not in the
    // store.
    EFI_STATUS status = injected(f.get_variable_faults, key);
    if (status != EFI_SUCCESS) return status;
    auto it = find_variable(key, *vendor);
    if (it == f.variables.end() || !visible(*it)) return EFI_NOT_FOUND;
    // Written before the size check, so a caller that only asks for the size gets the attributes
    // too.
    if (attributes) *attributes = it->attributes;
    // With 5 bytes stored and *data_size 0, the caller gets 5 back and EFI_BUFFER_TOO_SMALL; data
    // may be null for such a query.
    if (*data_size < it->data.size()) {
        *data_size = it->data.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    // The size is sufficient by now, so a null buffer is acceptable only for an empty value.
    if (!data && !it->data.empty()) return EFI_INVALID_PARAMETER;
    if (!it->data.empty()) memcpy(data, it->data.data(), it->data.size());
    *data_size = it->data.size();
    return EFI_SUCCESS;
}

// The caller's name and vendor are the only cursor: each call looks that variable up again and
// moves to the next visible one in store order. If the variable last returned has been deleted,
// the lookup fails and the walk ends with EFI_INVALID_PARAMETER.
static EFI_STATUS EFIAPI get_next_variable_name(UINTN *name_size, CHAR16 *name, EFI_GUID *vendor) {
    enter_runtime_service("GetNextVariableName");
    FakeFirmware &f = fw();
    if (!name_size || !name || !vendor) return EFI_INVALID_PARAMETER;
    // Counts units up to the NUL, bounded by the buffer. With *name_size 8, "abc" gives length 3
    // and passes, while four units without a NUL give length 4 and are refused below.
    size_t length = 0;
    while (length * 2 < *name_size && name[length]) length++;
    if (length * 2 >= *name_size) return EFI_INVALID_PARAMETER;  // not terminated within name_size
    auto &vars = f.variables;
    auto it = vars.begin();
    if (length > 0) {
        // Only a continued walk reads *vendor; an empty name starts at the first variable whatever
        // the GUID holds.
        it = find_variable(std::u16string_view(name, length), *vendor);
        if (it == vars.end()) return EFI_INVALID_PARAMETER;
        ++it;
    }
    while (it != vars.end() && !visible(*it)) ++it;
    if (it == vars.end()) return EFI_NOT_FOUND;
    // Bytes including the NUL: a name of 10 units needs 22.
    UINTN needed = (it->name.size() + 1) * sizeof(CHAR16);
    // Name and vendor stay untouched here, so the caller still has the cursor to retry with after
    // growing its buffer.
    if (*name_size < needed) {
        *name_size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(name, it->name.c_str(), needed);
    *vendor = it->vendor;
    *name_size = needed;
    return EFI_SUCCESS;
}

// One entry point creates, replaces, appends and deletes. The checks run in a fixed order:
// parameters, injected faults, attributes, write protection, then the operation itself.
static EFI_STATUS EFIAPI set_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes, UINTN data_size,
                                      const void *data) {
    enter_runtime_service("SetVariable");
    FakeFirmware &f = fw();
    // Counts refused calls as well, since it comes before the checks.
    f.set_variable_calls++;
    if (!name || !vendor || !name[0]) return EFI_INVALID_PARAMETER;
    if (data_size && !data) return EFI_INVALID_PARAMETER;
    std::u16string key(name);
    EFI_STATUS status = injected(f.set_variable_faults, key);
    if (status != EFI_SUCCESS) return status;
    if (attributes & ~kKnownAttributes) return EFI_UNSUPPORTED;  // authenticated or hardware-error records
    if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
        return EFI_INVALID_PARAMETER;
    // After boot services end, a write must ask for runtime access. Zero attributes pass, because
    // they request a delete.
    if (f.boot_services_exited && attributes && !(attributes & EFI_VARIABLE_RUNTIME_ACCESS))
        return EFI_INVALID_PARAMETER;
    bool append = attributes & EFI_VARIABLE_APPEND_WRITE;
    // Append is a property of the call, not of the variable, so it is stripped before attributes
    // are compared or stored: 0x47 becomes 0x07.
    UINT32 stored = attributes & ~EFI_VARIABLE_APPEND_WRITE;
    auto it = find_variable(key, *vendor);
    bool exists = it != f.variables.end() && visible(*it);
    // Comes before the delete branch, so a read-only variable can be neither changed nor removed
    // through this service.
    if (exists && it->read_only) return EFI_WRITE_PROTECTED;
    const UINT8 *bytes = static_cast<const UINT8 *>(data);

    // Zero attributes delete even when data is given; an empty write deletes unless it is an
    // append.
    if ((data_size == 0 && !append) || stored == 0) {  // delete
        if (!exists) return EFI_NOT_FOUND;
        // A delete that names attributes must match the stored ones; one with zero attributes
        // needs no match.
        if (stored != 0 && stored != it->attributes) return EFI_INVALID_PARAMETER;
        f.variables.erase(it);
        return EFI_SUCCESS;
    }
    // Attributes are fixed at creation; changing them takes a delete and a new write.
    if (exists && it->attributes != stored) return EFI_INVALID_PARAMETER;
    if (exists) {
        if (append)
            it->data.insert(it->data.end(), bytes, bytes + data_size);
        else
            it->data.assign(bytes, bytes + data_size);
        return EFI_SUCCESS;
    }
    if (data_size == 0) return EFI_SUCCESS;  // append of nothing to nothing
    // Variables made through the service are never read-only; that flag comes from the test's
    // side.
    f.variables.push_back({key, *vendor, stored, Bytes(bytes, bytes + data_size), false});
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI get_time(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
    enter_runtime_service("GetTime");
    FakeFirmware &f = fw();
    if (!time) return EFI_INVALID_PARAMETER;
    // A status set by the test replaces the answer, and neither output is written then.
    if (f.get_time_status != EFI_SUCCESS) return f.get_time_status;
    *time = f.time;
    if (capabilities) *capabilities = {1, 50000000, 0};
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI get_next_high_monotonic_count(UINT32 *high_count) {
    enter_runtime_service("GetNextHighMonotonicCount");
    FakeFirmware &f = fw();
    if (!high_count) return EFI_INVALID_PARAMETER;
    // Raises the upper 32 bits by one and clears the lower: 0x0000000200000005 becomes
    // 0x0000000300000000, and the caller gets 3.
    f.monotonic_count = ((f.monotonic_count >> 32) + 1) << 32;
    *high_count = (UINT32)(f.monotonic_count >> 32);
    return EFI_SUCCESS;
}

static void EFIAPI reset_system(EFI_RESET_TYPE type, EFI_STATUS, UINTN, const void *) {
    enter_runtime_service("ResetSystem");
    // Recorded before the halt, so a test can still see that a reset was asked for and of which
    // type.
    fw().reset_called = true;
    fw().reset_type = type;
    host_halt("ResetSystem");
}

static EFI_STATUS EFIAPI set_time(EFI_TIME *) { return unsupported("SetTime"); }
static EFI_STATUS EFIAPI get_wakeup_time(BOOLEAN *, BOOLEAN *, EFI_TIME *) { return unsupported("GetWakeupTime"); }
static EFI_STATUS EFIAPI set_wakeup_time(BOOLEAN, EFI_TIME *) { return unsupported("SetWakeupTime"); }
static EFI_STATUS EFIAPI set_virtual_address_map(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
    return unsupported("SetVirtualAddressMap");
}
static EFI_STATUS EFIAPI convert_pointer(UINTN, void **) { return unsupported("ConvertPointer"); }
static EFI_STATUS EFIAPI update_capsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
    return unsupported("UpdateCapsule");
}
static EFI_STATUS EFIAPI query_capsule_capabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
    return unsupported("QueryCapsuleCapabilities");
}
static EFI_STATUS EFIAPI query_variable_info(UINT32, UINT64 *, UINT64 *, UINT64 *) {
    return unsupported("QueryVariableInfo");
}

// Fills in the function pointers only; the table's header is left as the caller has it.
void init_runtime_services(EFI_RUNTIME_SERVICES &rt) {
    rt.GetTime = get_time;
    rt.SetTime = set_time;
    rt.GetWakeupTime = get_wakeup_time;
    rt.SetWakeupTime = set_wakeup_time;
    rt.SetVirtualAddressMap = set_virtual_address_map;
    rt.ConvertPointer = convert_pointer;
    rt.GetVariable = get_variable;
    rt.GetNextVariableName = get_next_variable_name;
    rt.SetVariable = set_variable;
    rt.GetNextHighMonotonicCount = get_next_high_monotonic_count;
    rt.ResetSystem = reset_system;
    rt.UpdateCapsule = update_capsule;
    rt.QueryCapsuleCapabilities = query_capsule_capabilities;
    rt.QueryVariableInfo = query_variable_info;
}

// ---- the store seen from the test

void FakeFirmware::set_variable(std::u16string_view name, const EFI_GUID &vendor, UINT32 attributes, const Bytes &data,
                                bool read_only) {
    // Erases and appends instead of updating in place, so a replaced variable moves to the end of
    // the enumeration order. Faults, attribute rules and write protection do not apply here.
    auto it = find_variable(name, vendor);
    if (it != variables.end()) variables.erase(it);
    variables.push_back({std::u16string(name), vendor, attributes, data, read_only});
}

void FakeFirmware::set_variable_string(std::u16string_view name, const EFI_GUID &vendor, std::u16string_view value,
                                       UINT32 attributes) {
    Bytes data = bytes_of(value);
    // The two zero bytes are the UTF-16 NUL, stored as part of the value.
    data.push_back(0);
    data.push_back(0);
    set_variable(name, vendor, attributes, data);
}

// Read-only to code calling the SetVariable service, yet a test can call this again to flip it,
// because the store-side setter ignores the flag.
void FakeFirmware::set_secure_boot(bool enabled) {
    set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                 Bytes{(UINT8)(enabled ? 1 : 0)}, true);
}

// Finds variables hidden after boot services end too. The pointer leads into the store and holds
// only until the store changes.
const Variable *FakeFirmware::variable(std::u16string_view name, const EFI_GUID &vendor) const {
    for (auto &v : variables)
        if (v.name == name && efi_guid_equal(v.vendor, vendor)) return &v;
    return nullptr;
}

std::u16string FakeFirmware::variable_string(std::u16string_view name, const EFI_GUID &vendor) const {
    const Variable *v = variable(name, vendor);
    std::u16string out;
    if (!v) return out;
    // The i + 1 bound drops an odd last byte. Units are little-endian, so bytes 0x41 0x00 give
    // 'A'.
    for (size_t i = 0; i + 1 < v->data.size(); i += 2) {
        char16_t c = (char16_t)(v->data[i] | (v->data[i + 1] << 8));
        if (!c) break;
        out.push_back(c);
    }
    return out;
}

}  // namespace fakefw

// The handle and protocol database, device-path lookup and configuration
// tables.
#include <gtest/gtest.h>

#include <cstring>

#include "fakefw/internal.h"

namespace fakefw {

// Compares addresses without reading through the argument, so a stale or made-up handle yields
// nullptr instead of a bad memory access. The services rely on this to validate what callers pass
// in.
Handle *find_handle(EFI_HANDLE handle) {
    if (!handle) return nullptr;
    for (auto &h : fw().state->handles)
        if (h.get() == handle) return h.get();
    return nullptr;
}

ProtocolEntry *find_protocol(Handle *handle, const EFI_GUID &guid) {
    for (auto &p : handle->protocols)
        if (efi_guid_equal(p->guid, guid)) return p.get();
    return nullptr;
}

// Must follow each removal of a protocol, since a handle exists just as long as it carries one.
// The object moves to dead_handles instead of being freed, so while it is kept there its address
// cannot be given to a new handle, and an old handle value stays recognisably invalid.
static void delete_handle_if_empty(Handle *handle) {
    if (!handle->protocols.empty()) return;
    auto &handles = fw().state->handles;
    for (auto it = handles.begin(); it != handles.end(); ++it)
        if (it->get() == handle) {
            fw().state->dead_handles.push_back(std::move(*it));
            handles.erase(it);
            return;
        }
}

// Shared by the boot services and the test helpers; it does not pass the boot service gate itself.
// A null *handle asks for a new handle, which is written back. An existing handle must be in the
// database and must not carry the GUID yet, so a lookup by GUID has at most one answer per handle.
EFI_STATUS install_one(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface) {
    FakeFirmware::State &s = *fw().state;
    Handle *h = nullptr;
    if (*handle) {
        h = find_handle(*handle);
        if (!h) return EFI_INVALID_PARAMETER;
        if (find_protocol(h, guid)) return EFI_INVALID_PARAMETER;
    } else {
        s.handles.push_back(std::make_unique<Handle>());
        h = s.handles.back().get();
        h->serial = s.next_serial++;
        *handle = h;
    }
    // The entry is allocated on its own, so its address stays the same when the vector grows.
    // ProtocolsPerHandle depends on that, because it hands out pointers to the GUIDs inside the
    // entries.
    h->protocols.push_back(std::make_unique<ProtocolEntry>(ProtocolEntry{guid, interface, {}}));
    return EFI_SUCCESS;
}

// The interface pointer has to match as well as the GUID. Removing the last protocol also removes
// the handle, so callers must look it up again before they use it further.
EFI_STATUS uninstall_one(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
    Handle *h = find_handle(handle);
    if (!h) return EFI_INVALID_PARAMETER;
    for (auto it = h->protocols.begin(); it != h->protocols.end(); ++it)
        if (efi_guid_equal((*it)->guid, guid) && (*it)->interface == interface) {
            h->protocols.erase(it);
            delete_handle_if_empty(h);
            return EFI_SUCCESS;
        }
    return EFI_NOT_FOUND;
}

// Bytes of the handle path (end node excluded) when it is a node-wise prefix
// of path; -1 otherwise.
static long prefix_match(const EFI_DEVICE_PATH_PROTOCOL *handle_path, const EFI_DEVICE_PATH_PROTOCOL *path) {
    const UINT8 *h = reinterpret_cast<const UINT8 *>(handle_path);
    const UINT8 *p = reinterpret_cast<const UINT8 *>(path);
    long matched = 0;
    for (;;) {
        auto *hn = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(h);
        // Reaching the end of the handle's path means a match. A handle path with nodes of 12 and
        // 6 bytes, followed in the searched path by a file node, returns 18. A handle path that is
        // just an end node returns 0, which still counts as a match.
        if (device_path_is_end(hn)) return matched;
        auto *pn = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p);
        UINT16 length = device_path_node_length(hn);
        // A node shorter than its 4-byte header could stop the walk from advancing. The lengths
        // are compared before memcmp, so the comparison stays within both nodes.
        if (length < 4 || device_path_is_end(pn) || device_path_node_length(pn) != length || memcmp(h, p, length) != 0)
            return -1;
        h += length;
        p += length;
        matched += length;
    }
}

// Picks the handle that carries the protocol and whose device path is the longest prefix of the
// given one, then moves *device_path past the matched part. With handles for A and A/B, the path
// A/B/file selects the second and leaves "file". On failure neither output is changed.
static EFI_STATUS locate_device_path(const EFI_GUID &protocol, EFI_DEVICE_PATH_PROTOCOL **device_path,
                                     EFI_HANDLE *device) {
    long best = -1;
    Handle *best_handle = nullptr;
    for (auto &h : fw().state->handles) {
        if (!find_protocol(h.get(), protocol)) continue;
        ProtocolEntry *dp = find_protocol(h.get(), EFI_DEVICE_PATH_PROTOCOL_GUID);
        if (!dp || !dp->interface) continue;
        long matched = prefix_match(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(dp->interface), *device_path);
        // Starting from -1 lets a match of 0 bytes count, and the strict comparison keeps the
        // handle that was created first when two match equally.
        if (matched > best) {
            best = matched;
            best_handle = h.get();
        }
    }
    if (!best_handle) return EFI_NOT_FOUND;
    *device = best_handle;
    *device_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(*device_path) + best);
    return EFI_SUCCESS;
}

// ---- services

static EFI_STATUS EFIAPI install_protocol_interface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                    EFI_INTERFACE_TYPE type, void *interface) {
    // The gate comes before the argument checks here and in the other services, so a refused call
    // neither reads its arguments nor changes the database.
    if (!enter_boot_service("InstallProtocolInterface")) return EFI_UNSUPPORTED;
    if (!handle || !protocol || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
    return install_one(handle, *protocol, interface);
}

static EFI_STATUS EFIAPI reinstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *protocol, void *old_interface,
                                                      void *new_interface) {
    if (!enter_boot_service("ReinstallProtocolInterface")) return EFI_UNSUPPORTED;
    Handle *h = find_handle(handle);
    if (!h || !protocol) return EFI_INVALID_PARAMETER;
    ProtocolEntry *p = find_protocol(h, *protocol);
    // The caller has to name the interface in place now. The swap happens inside the existing
    // entry, so its position on the handle and its open records stay.
    if (!p || p->interface != old_interface) return EFI_NOT_FOUND;
    p->interface = new_interface;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI uninstall_protocol_interface(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface) {
    if (!enter_boot_service("UninstallProtocolInterface")) return EFI_UNSUPPORTED;
    if (!find_handle(handle) || !protocol) return EFI_INVALID_PARAMETER;
    return uninstall_one(handle, *protocol, interface);
}

static EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
    if (!enter_boot_service("HandleProtocol")) return EFI_UNSUPPORTED;
    Handle *h = find_handle(handle);
    if (!h || !protocol || !interface) return EFI_INVALID_PARAMETER;
    // EFI_SUCCESS can come with a null interface, since marker protocols are installed with one;
    // callers must judge by the status and not by the pointer.
    ProtocolEntry *p = find_protocol(h, *protocol);
    *interface = p ? p->interface : nullptr;
    return p ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

static EFI_STATUS EFIAPI register_protocol_notify(const EFI_GUID *, EFI_EVENT, void **) {
    if (!enter_boot_service("RegisterProtocolNotify")) return EFI_UNSUPPORTED;
    return unsupported("RegisterProtocolNotify");
}

// Results come in the order in which the handles were created. For AllHandles the GUID is not
// looked at, so protocol may be null in that case.
static std::vector<Handle *> search(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol) {
    std::vector<Handle *> out;
    for (auto &h : fw().state->handles)
        if (search_type == AllHandles || find_protocol(h.get(), *protocol)) out.push_back(h.get());
    return out;
}

static EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol, void *search_key,
                                       UINTN *buffer_size, EFI_HANDLE *buffer) {
    if (!enter_boot_service("LocateHandle")) return EFI_UNSUPPORTED;
    if (search_type == ByRegisterNotify) return unsupported("LocateHandle(ByRegisterNotify)");
    if (!buffer_size || (search_type == ByProtocol && !protocol) || search_type > ByProtocol)
        return EFI_INVALID_PARAMETER;
    std::vector<Handle *> found = search(search_type, protocol);
    // Checked before the size, so a search without results leaves *buffer_size unchanged.
    if (found.empty()) return EFI_NOT_FOUND;
    UINTN needed = found.size() * sizeof(EFI_HANDLE);
    // Supports the usual two calls: first with a size of 0 to learn the need, then with a large
    // enough buffer. Three 8-byte handles need 24, so a size of 16 returns EFI_BUFFER_TOO_SMALL
    // and sets 24. The null check on buffer comes afterwards so that the first call may pass no
    // buffer.
    if (*buffer_size < needed) {
        *buffer_size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer) return EFI_INVALID_PARAMETER;
    for (size_t i = 0; i < found.size(); i++) buffer[i] = found[i];
    *buffer_size = needed;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI locate_device_path_service(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **device_path,
                                                    EFI_HANDLE *device) {
    if (!enter_boot_service("LocateDevicePath")) return EFI_UNSUPPORTED;
    if (!protocol || !device_path || !*device_path || !device) return EFI_INVALID_PARAMETER;
    return locate_device_path(*protocol, device_path, device);
}

static EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *guid, void *table) {
    if (!enter_boot_service("InstallConfigurationTable")) return EFI_UNSUPPORTED;
    if (!guid) return EFI_INVALID_PARAMETER;
    // The injected status takes effect before the list is touched, so a failing call leaves the
    // tables as they were.
    if (fw().install_table_status != EFI_SUCCESS) return fw().install_table_status;
    auto &tables = fw().state->tables;
    for (auto it = tables.begin(); it != tables.end(); ++it) {
        if (!efi_guid_equal(it->VendorGuid, *guid)) continue;
        // A known GUID gets its pointer replaced, or is removed when table is null. The erase
        // invalidates the iterator, which is why the loop is left right after it.
        if (table)
            it->VendorTable = table;
        else
            tables.erase(it);
        update_system_table();
        return EFI_SUCCESS;
    }
    // Removing a table that was not installed is an error, and no empty entry is added for it.
    if (!table) return EFI_NOT_FOUND;
    tables.push_back({*guid, table});
    update_system_table();
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI connect_controller(EFI_HANDLE controller, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
    if (!enter_boot_service("ConnectController")) return EFI_UNSUPPORTED;
    // The fake has no drivers to bind.
    return find_handle(controller) ? EFI_NOT_FOUND : EFI_INVALID_PARAMETER;
}

static EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE) {
    if (!enter_boot_service("DisconnectController")) return EFI_UNSUPPORTED;
    return find_handle(controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

static EFI_STATUS EFIAPI open_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface,
                                       EFI_HANDLE agent_handle, EFI_HANDLE controller_handle, UINT32 attributes) {
    if (!enter_boot_service("OpenProtocol")) return EFI_UNSUPPORTED;
    Handle *h = find_handle(handle);
    if (!h || !protocol) return EFI_INVALID_PARAMETER;
    // A test open just asks whether the protocol is there, so it is the one kind that may omit the
    // output pointer.
    if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL && !interface) return EFI_INVALID_PARAMETER;
    bool by_driver = false;
    switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
        break;
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
        // These kinds record a relation between two handles, so both must be live. The simple
        // kinds above accept any agent and controller values without a check.
        if (!find_handle(agent_handle) || !find_handle(controller_handle)) return EFI_INVALID_PARAMETER;
        // Opens for a child controller need valid handles but are not subject to the exclusivity
        // scan below.
        by_driver = attributes != EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
        break;
    default:
        return EFI_INVALID_PARAMETER;
    }
    ProtocolEntry *p = find_protocol(h, *protocol);
    if (!p) {
        if (interface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = nullptr;
        return EFI_UNSUPPORTED;
    }
    // One earlier driver or exclusive open blocks another. If agent A holds the protocol by
    // driver, A gets EFI_ALREADY_STARTED and B gets EFI_ACCESS_DENIED. Simple opens neither block
    // nor are blocked, and the scan does not compare controllers.
    if (by_driver)
        for (auto &o : p->opens)
            if (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE))
                return o.agent == agent_handle ? EFI_ALREADY_STARTED : EFI_ACCESS_DENIED;
    // Test opens leave no record; the others each add one, which stays until CloseProtocol or
    // until the protocol is removed.
    if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
        *interface = p->interface;
        p->opens.push_back({agent_handle, controller_handle, attributes});
    }
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI close_protocol(EFI_HANDLE handle, const EFI_GUID *protocol, EFI_HANDLE agent_handle,
                                        EFI_HANDLE controller_handle) {
    if (!enter_boot_service("CloseProtocol")) return EFI_UNSUPPORTED;
    Handle *h = find_handle(handle);
    if (!h || !protocol || !find_handle(agent_handle)) return EFI_INVALID_PARAMETER;
    if (controller_handle && !find_handle(controller_handle)) return EFI_INVALID_PARAMETER;
    ProtocolEntry *p = find_protocol(h, *protocol);
    if (!p) return EFI_NOT_FOUND;
    bool closed = false;
    // Removes every record of this agent and controller, so one close ends two equal opens. The
    // iterator is taken from erase() because the old one is no longer valid.
    for (auto it = p->opens.begin(); it != p->opens.end();) {
        if (it->agent == agent_handle && it->controller == controller_handle) {
            it = p->opens.erase(it);
            closed = true;
        } else {
            ++it;
        }
    }
    return closed ? EFI_SUCCESS : EFI_NOT_FOUND;
}

static EFI_STATUS EFIAPI open_protocol_information(EFI_HANDLE, const EFI_GUID *, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **,
                                                   UINTN *) {
    if (!enter_boot_service("OpenProtocolInformation")) return EFI_UNSUPPORTED;
    return unsupported("OpenProtocolInformation");
}

static EFI_STATUS EFIAPI protocols_per_handle(EFI_HANDLE handle, EFI_GUID ***protocols, UINTN *count) {
    if (!enter_boot_service("ProtocolsPerHandle")) return EFI_UNSUPPORTED;
    Handle *h = find_handle(handle);
    if (!h || !protocols || !count) return EFI_INVALID_PARAMETER;
    auto **array = static_cast<EFI_GUID **>(
        pool_alloc_internal(EfiBootServicesData, h->protocols.size() * sizeof(EFI_GUID *)));
    // The array belongs to the caller, but the GUIDs it points to live in the protocol entries and
    // go away when those protocols are uninstalled.
    for (size_t i = 0; i < h->protocols.size(); i++) array[i] = &h->protocols[i]->guid;
    *protocols = array;
    *count = h->protocols.size();
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol,
                                              void *search_key, UINTN *count, EFI_HANDLE **buffer) {
    if (!enter_boot_service("LocateHandleBuffer")) return EFI_UNSUPPORTED;
    if (search_type == ByRegisterNotify) return unsupported("LocateHandleBuffer(ByRegisterNotify)");
    if (!count || !buffer || (search_type == ByProtocol && !protocol) || search_type > ByProtocol)
        return EFI_INVALID_PARAMETER;
    std::vector<Handle *> found = search(search_type, protocol);
    *count = 0;
    *buffer = nullptr;
    // The outputs were cleared just before, so an empty result leaves a count of 0 and a null
    // buffer.
    if (found.empty()) return EFI_NOT_FOUND;
    auto *array = static_cast<EFI_HANDLE *>(
        pool_alloc_internal(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE)));
    for (size_t i = 0; i < found.size(); i++) array[i] = found[i];
    *buffer = array;
    *count = found.size();
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *protocol, void *registration, void **interface) {
    if (!enter_boot_service("LocateProtocol")) return EFI_UNSUPPORTED;
    if (!protocol || !interface) return EFI_INVALID_PARAMETER;
    // The oldest handle with the protocol wins, which makes the result predictable when several
    // carry it.
    for (auto &h : fw().state->handles)
        if (ProtocolEntry *p = find_protocol(h.get(), *protocol)) {
            *interface = p->interface;
            return EFI_SUCCESS;
        }
    *interface = nullptr;
    return EFI_NOT_FOUND;
}

// Reads GUID pointer / interface pairs up to the terminating NULL GUID.
static std::vector<std::pair<const EFI_GUID *, void *>> read_protocol_pairs(__builtin_ms_va_list &args) {
    std::vector<std::pair<const EFI_GUID *, void *>> pairs;
    for (;;) {
        const EFI_GUID *guid = __builtin_va_arg(args, const EFI_GUID *);
        // The end is a null GUID alone. It has no interface after it, so it must be tested before
        // the next argument is read.
        if (!guid) break;
        void *interface = __builtin_va_arg(args, void *);
        pairs.push_back({guid, interface});
    }
    return pairs;
}

// The variadic pair of services: (handle, then GUID pointer / interface
// pairs ending with a NULL GUID), read with the UEFI variadic convention.
static EFI_STATUS EFIAPI install_multiple_protocol_interfaces(EFI_HANDLE *handle, ...) {
    if (!enter_boot_service("InstallMultipleProtocolInterfaces")) return EFI_UNSUPPORTED;
    // EFIAPI functions use the Microsoft calling convention on x86-64, where the host's ordinary
    // va_list may not fit. The pairs are copied into a vector because the code below goes over
    // them more than once.
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, handle);
    std::vector<std::pair<const EFI_GUID *, void *>> pairs = read_protocol_pairs(args);
    __builtin_ms_va_end(args);
    if (!handle) return EFI_INVALID_PARAMETER;

    // Refuses a device path that some handle already has, before anything is installed. The lookup
    // succeeds for a mere prefix too, so the rest must be empty: with a handle for A, installing
    // A/B leaves B and goes on, while installing A again leaves just the end node. The local path
    // pointer moves, not the one in the pair.
    for (auto &pair : pairs) {
        if (!efi_guid_equal(*pair.first, EFI_DEVICE_PATH_PROTOCOL_GUID) || !pair.second) continue;
        auto *path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(pair.second);
        EFI_HANDLE existing = nullptr;
        if (locate_device_path(EFI_DEVICE_PATH_PROTOCOL_GUID, &path, &existing) == EFI_SUCCESS &&
            device_path_is_end(path))
            return EFI_ALREADY_STARTED;
    }
    EFI_HANDLE original = *handle;
    for (size_t i = 0; i < pairs.size(); i++) {
        EFI_STATUS status = install_one(handle, *pairs[i].first, pairs[i].second);
        if (status == EFI_SUCCESS) continue;
        // Undoes in reverse what was installed: a failure at index 2 removes pairs 1 and 0, and
        // one at index 0 removes nothing. A handle created by this call disappears with its last
        // protocol, and the caller's original value is put back.
        for (size_t j = i; j-- > 0;) uninstall_one(*handle, *pairs[j].first, pairs[j].second);
        *handle = original;
        return status;
    }
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI uninstall_multiple_protocol_interfaces(EFI_HANDLE handle, ...) {
    if (!enter_boot_service("UninstallMultipleProtocolInterfaces")) return EFI_UNSUPPORTED;
    __builtin_ms_va_list args;
    __builtin_ms_va_start(args, handle);
    std::vector<std::pair<const EFI_GUID *, void *>> pairs = read_protocol_pairs(args);
    __builtin_ms_va_end(args);
    Handle *h = find_handle(handle);
    if (!h) return EFI_INVALID_PARAMETER;
    // All or nothing: every pair must be there before any is removed.
    for (auto &pair : pairs) {
        // A mismatch is reported as EFI_INVALID_PARAMETER here, unlike the single uninstall
        // service, which returns EFI_NOT_FOUND for it.
        ProtocolEntry *p = find_protocol(h, *pair.first);
        if (!p || p->interface != pair.second) return EFI_INVALID_PARAMETER;
    }
    for (auto &pair : pairs) uninstall_one(handle, *pair.first, pair.second);
    return EFI_SUCCESS;
}

// Fills just the handle, protocol and configuration table entries of the boot services table; the
// other members are left alone.
void init_handle_services(EFI_BOOT_SERVICES &bs) {
    bs.InstallProtocolInterface = install_protocol_interface;
    bs.ReinstallProtocolInterface = reinstall_protocol_interface;
    bs.UninstallProtocolInterface = uninstall_protocol_interface;
    bs.HandleProtocol = handle_protocol;
    bs.RegisterProtocolNotify = register_protocol_notify;
    bs.LocateHandle = locate_handle;
    bs.LocateDevicePath = locate_device_path_service;
    bs.InstallConfigurationTable = install_configuration_table;
    bs.ConnectController = connect_controller;
    bs.DisconnectController = disconnect_controller;
    bs.OpenProtocol = open_protocol;
    bs.CloseProtocol = close_protocol;
    bs.OpenProtocolInformation = open_protocol_information;
    bs.ProtocolsPerHandle = protocols_per_handle;
    bs.LocateHandleBuffer = locate_handle_buffer;
    bs.LocateProtocol = locate_protocol;
    bs.InstallMultipleProtocolInterfaces = install_multiple_protocol_interfaces;
    bs.UninstallMultipleProtocolInterfaces = uninstall_multiple_protocol_interfaces;
}

// ---- the database seen from the test

EFI_HANDLE FakeFirmware::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
    // Goes straight to install_one, past the boot service gate. The handle is a by-value
    // parameter, so a null one is replaced by the new handle that is returned. A failure marks the
    // running test as failed.
    if (install_one(&handle, guid, interface) != EFI_SUCCESS) {
        ADD_FAILURE() << "fakefw: install_protocol on a bad handle or a protocol already there";
        return nullptr;
    }
    return handle;
}

EFI_HANDLE FakeFirmware::add_device_handle(const DevicePath &path) {
    // Each call makes a new handle, even for a path that another handle has; the duplicate check
    // belongs to InstallMultipleProtocolInterfaces.
    return install_protocol(nullptr, EFI_DEVICE_PATH_PROTOCOL_GUID, own_path(path));
}

// A null result may mean an unknown handle, a missing protocol or a protocol installed with a null
// interface.
void *FakeFirmware::protocol_on(EFI_HANDLE handle, const EFI_GUID &guid) const {
    Handle *h = find_handle(handle);
    if (!h) return nullptr;
    ProtocolEntry *p = find_protocol(h, guid);
    return p ? p->interface : nullptr;
}

bool FakeFirmware::handle_exists(EFI_HANDLE handle) const { return find_handle(handle) != nullptr; }
// Counts live handles; those moved to dead_handles are not included.
size_t FakeFirmware::handle_count() const { return state->handles.size(); }

std::vector<EFI_HANDLE> FakeFirmware::handles_with(const EFI_GUID &guid) const {
    std::vector<EFI_HANDLE> out;
    for (auto &h : state->handles)
        if (find_protocol(h.get(), guid)) out.push_back(h.get());
    return out;
}

}  // namespace fakefw

// Creation of the fake system table, bookkeeping shared by all services, and
// the running image.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "fakefw/internal.h"

namespace fakefw {

// Keeps the one live fake firmware and builds the tables that code under test calls through. The
// constructor publishes itself in live_firmware, then zeroes, fills and checksums the tables; the
// destructor withdraws it. In between, service functions, which get no context pointer under the
// UEFI calling convention, reach the instance through fw(). Storage that a table or loaded_image
// points into is kept in state, so a change to the configuration tables has to be followed by
// update_system_table().
static FakeFirmware *live_firmware;

FakeFirmware *current() { return live_firmware; }

// Aborts rather than returning NULL, so callers can use the reference unchecked; current() is the
// variant that tolerates no live firmware.
FakeFirmware &fw() {
    if (!live_firmware) {
        fprintf(stderr, "fakefw: firmware service called with no FakeFirmware alive\n");
        abort();
    }
    return *live_firmware;
}

// The record is kept whether or not strict is set, so a test that provokes misuse can clear strict
// and inspect the list.
void report_misuse(const std::string &what) {
    FakeFirmware &f = fw();
    f.misuse.push_back(what);
    if (f.strict) ADD_FAILURE() << "fake firmware misuse: " << what;
}

// Counts the call even when it is refused. False means boot services are gone and the misuse is
// already reported.
bool enter_boot_service(const char *name) {
    FakeFirmware &f = fw();
    f.calls[name]++;
    if (f.exit_boot_services_failed) f.calls_after_failed_exit.push_back(name);
    if (f.boot_services_exited) {
        report_misuse(std::string(name) + " called after ExitBootServices");
        return false;
    }
    return true;
}

void enter_runtime_service(const char *name) { fw().calls[name]++; }

EFI_STATUS unsupported(const char *name) {
    fw().unsupported[name]++;
    return EFI_UNSUPPORTED;
}

UINTN FakeFirmware::call_count(const std::string &service) const {
    // find() instead of [], which would insert an entry and cannot be used on a const map; a
    // service never called gives 0.
    auto it = calls.find(service);
    return it == calls.end() ? 0 : it->second;
}

UINTN FakeFirmware::unsupported_total() const {
    UINTN total = 0;
    for (auto &entry : unsupported) total += entry.second;
    return total;
}

// The result points into the stored copy, so a temporary path may be passed.
EFI_DEVICE_PATH_PROTOCOL *own_path(const DevicePath &path) {
    fw().state->owned_paths.push_back(path);
    return fw().state->owned_paths.back().get();
}

// ---- strings

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes bytes_of(std::u16string_view text) {
    Bytes out;
    for (char16_t c : text) {
        // Low byte first whatever the host's order: u'A' becomes 0x41 0x00.
        out.push_back((UINT8)c);
        out.push_back((UINT8)(c >> 8));
    }
    return out;
}

std::u16string u16(std::string_view s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        UINT8 c = (UINT8)s[i];
        UINT32 cp = c;
        size_t n = 1;
        if (c >= 0xF0 && i + 3 < s.size()) {
            cp = ((c & 7u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
            n = 4;
        } else if (c >= 0xE0 && i + 2 < s.size()) {
            cp = ((c & 0xFu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            n = 3;
        } else if (c >= 0xC0 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            n = 2;
        }
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give
            // 0xD83D and lower ten bits 0x200 give 0xDE00.
            cp -= 0x10000;
            out.push_back((char16_t)(0xD800 + (cp >> 10)));
            out.push_back((char16_t)(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back((char16_t)cp);
        }
        i += n;
    }
    return out;
}

std::string narrow(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        UINT32 cp = text[i];
        // Joins a high surrogate with the low one after it, checking the bounds first; an unpaired
        // surrogate keeps its own value and takes the three-byte branch.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            i++;
        }
        if (cp < 0x80) {
            out.push_back((char)cp);
        } else if (cp < 0x800) {
            out.push_back((char)(0xC0 | (cp >> 6)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back((char)(0xE0 | (cp >> 12)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        } else {
            out.push_back((char)(0xF0 | (cp >> 18)));
            out.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

UINT32 crc32(const void *data, size_t size) {
    const UINT8 *p = static_cast<const UINT8 *>(data);
    UINT32 crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++) {
        crc ^= p[i];
        // 0 - (crc & 1) is all ones when the low bit is set and 0 otherwise, so the polynomial is
        // applied without a branch.
        for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

static void update_table_crc(EFI_TABLE_HEADER *header) {
    // The field lies inside the summed range and must be 0 while the sum is taken. HeaderSize must
    // already be set, since it gives the length.
    header->CRC32 = 0;
    header->CRC32 = crc32(header, header->HeaderSize);
}

void update_system_table() {
    FakeFirmware::State &s = *fw().state;
    s.st.NumberOfTableEntries = s.tables.size();
    // data() can move when the vector grows, so the pointer is taken afresh here, before the CRC
    // that covers it.
    s.st.ConfigurationTable = s.tables.empty() ? nullptr : s.tables.data();
    update_table_crc(&s.st.Hdr);
}

// ---- life cycle

FakeFirmware::FakeFirmware() : state(new State()) {
    if (live_firmware) {
        fprintf(stderr, "fakefw: a second FakeFirmware while one is alive\n");
        abort();
    }
    // Set before the set-up below, because update_system_table() finds the instance through fw().
    live_firmware = this;
    State &s = *state;
    memset(&s.st, 0, sizeof s.st);
    memset(&s.bs, 0, sizeof s.bs);
    memset(&s.rt, 0, sizeof s.rt);
    st = &s.st;
    bs = &s.bs;
    rt = &s.rt;

    // The revision holds the major number in the upper half and the minor in tenths in the lower,
    // so this is 2.7.
    s.bs.Hdr = {EFI_BOOT_SERVICES_SIGNATURE, (2u << 16) | 70u, (UINT32)sizeof s.bs, 0, 0};
    s.rt.Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, (2u << 16) | 70u, (UINT32)sizeof s.rt, 0, 0};
    s.st.Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, (2u << 16) | 70u, (UINT32)sizeof s.st, 0, 0};
    init_memory_services(s.bs);
    init_handle_services(s.bs);
    init_event_services(s.bs);
    init_image_services(s.bs);
    init_runtime_services(s.rt);
    // Summed only after the init calls above, as the CRC covers the whole table and a later write
    // to it would make the sum stale.
    update_table_crc(&s.bs.Hdr);
    update_table_crc(&s.rt.Hdr);

    s.st.FirmwareVendor = firmware_vendor;
    s.st.FirmwareRevision = 0x00010000;
    s.st.BootServices = &s.bs;
    s.st.RuntimeServices = &s.rt;

    map_arenas(s);
    init_console(*this);

    memset(&loaded_image, 0, sizeof loaded_image);
    loaded_image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded_image.SystemTable = st;
    loaded_image.ImageCodeType = EfiLoaderCode;
    loaded_image.ImageDataType = EfiLoaderData;
    image_handle = nullptr;
    install_one(&image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
    update_system_table();
}

FakeFirmware::~FakeFirmware() {
    unmap_arenas(*state);
    // The pointer handed out lies 16 bytes into the host allocation, and free() needs the start of
    // it.
    for (auto &entry : state->pool) free(static_cast<UINT8 *>(entry.first) - 16);
    state->pool.clear();
    live_firmware = nullptr;
}

void FakeFirmware::set_image_file_path(const DevicePath &path) { loaded_image.FilePath = own_path(path); }

void FakeFirmware::set_load_options(std::u16string_view text) {
    Bytes bytes = bytes_of(text);
    // The two zero bytes are the UTF-16 NUL, and they count in LoadOptionsSize: u"ab" gives 6.
    bytes.push_back(0);
    bytes.push_back(0);
    set_load_options_bytes(bytes);
}

void FakeFirmware::set_load_options_bytes(const Bytes &bytes) {
    state->owned_bytes.push_back(bytes);
    // Points at the kept copy, not the argument; earlier options stay in owned_bytes too.
    Bytes &kept = state->owned_bytes.back();
    loaded_image.LoadOptions = kept.empty() ? nullptr : kept.data();
    loaded_image.LoadOptionsSize = (UINT32)kept.size();
}

EFI_STATUS FakeFirmware::run_image(const std::function<EFI_STATUS()> &fn) {
    StartFrame frame;
    frame.image = image_handle;
    frame.exit_status = EFI_SUCCESS;
    // Taken before the push, so trimming to it removes this frame and whatever was started above
    // it. It is not changed after setjmp, so its value is still defined after the jump back.
    size_t depth = start_depth();
    state->start_stack.push_back(&frame);
    // setjmp gives 0 on the first pass and runs fn; a jump through exit_jump returns here a second
    // time with a non-zero value, and the status is then read from the frame.
    if (setjmp(frame.exit_jump) != 0) {
        trim_start_stack(depth);
        return frame.exit_status;
    }
    EFI_STATUS status = fn();
    trim_start_stack(depth);
    return status;
}

// ---- configuration tables and handles seen from the test

void *FakeFirmware::config_table(const EFI_GUID &guid) const {
    for (auto &t : state->tables)
        if (efi_guid_equal(t.VendorGuid, guid)) return t.VendorTable;
    return nullptr;
}

size_t FakeFirmware::config_table_count() const { return state->tables.size(); }

}  // namespace fakefw

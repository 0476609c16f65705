// LoadImage, StartImage, Exit and UnloadImage, with the security
// architectural protocols consulted as firmware does.
#include <gtest/gtest.h>

#include <cstring>

#include "fakefw/internal.h"

namespace fakefw {

size_t start_depth() { return current() ? fw().state->start_stack.size() : 0; }

// Drops the frames of image starts that a longjmp has abandoned. They are pointers into stack
// frames that no longer exist, so leaving them would let a later Exit jump to one. A stack that is
// already short enough is left alone.
void trim_start_stack(size_t depth) {
    if (!current()) return;
    auto &stack = fw().state->start_stack;
    if (stack.size() > depth) stack.resize(depth);
}

// Unloaded images are found too, as their records stay in the list; callers that need a live image
// must check the unloaded flag.
ImageRecord *FakeFirmware::image(EFI_HANDLE handle) {
    for (auto &r : images)
        if (r->handle == handle) return r.get();
    return nullptr;
}

// ---- security members of the firmware itself

static EFI_STATUS EFIAPI firmware_file_authentication_state(const EFI_SECURITY_ARCH_PROTOCOL *, UINT32 status,
                                                            const EFI_DEVICE_PATH_PROTOCOL *file) {
    FakeFirmware &f = fw();
    f.calls["Security.FileAuthenticationState"]++;
    // The path is copied for the log, and a flag records whether a null path was passed. Without a
    // verdict function the answer is EFI_SUCCESS.
    f.security_calls.push_back({status, DevicePath::copy_of(file), file == nullptr});
    return f.state->security_verdict ? f.state->security_verdict(status, file) : EFI_SUCCESS;
}

static EFI_STATUS EFIAPI firmware_file_authentication(const EFI_SECURITY2_ARCH_PROTOCOL *,
                                                      const EFI_DEVICE_PATH_PROTOCOL *path, void *buffer, UINTN size,
                                                      BOOLEAN boot_policy) {
    FakeFirmware &f = fw();
    f.calls["Security2.FileAuthentication"]++;
    // Stores the buffer's address and not its bytes, so the logged pointer is good for comparing
    // but may dangle once the caller frees the buffer.
    f.security2_calls.push_back({DevicePath::copy_of(path), path == nullptr, buffer, size, boot_policy != 0});
    return f.state->security2_verdict ? f.state->security2_verdict(path, buffer, size, boot_policy != 0) : EFI_SUCCESS;
}

EFI_SECURITY_ARCH_PROTOCOL *FakeFirmware::install_security(SecurityVerdict verdict) {
    state->security.FileAuthenticationState = firmware_file_authentication_state;
    state->security_verdict = std::move(verdict);
    // Installs the protocol while none is recorded yet. A later call just swaps the verdict and
    // adds no second handle.
    if (!security) install_protocol(nullptr, EFI_SECURITY_ARCH_PROTOCOL_GUID, &state->security);
    security = &state->security;
    return security;
}

EFI_SECURITY2_ARCH_PROTOCOL *FakeFirmware::install_security2(Security2Verdict verdict) {
    state->security2.FileAuthentication = firmware_file_authentication;
    state->security2_verdict = std::move(verdict);
    if (!security2) install_protocol(nullptr, EFI_SECURITY2_ARCH_PROTOCOL_GUID, &state->security2);
    security2 = &state->security2;
    return security2;
}

void FakeFirmware::register_image(const void *data, size_t size, ImageEntry entry) {
    const UINT8 *p = static_cast<const UINT8 *>(data);
    // Keeps its own copy of the bytes, because LoadImage finds the entry function by comparing the
    // whole content.
    state->registered_images.push_back({Bytes(p, p + size), std::move(entry)});
}

// ---- PE

static UINT16 rd16(const Bytes &b, size_t at) { return (UINT16)(b[at] | b[at + 1] << 8); }
// Little-endian: the bytes 78 56 34 12 give 0x12345678. Neither reader checks bounds, so a caller
// must have made sure that the field lies inside the data.
static UINT32 rd32(const Bytes &b, size_t at) { return (UINT32)rd16(b, at) | (UINT32)rd16(b, at + 2) << 16; }

// Places the headers and sections of a PE image in new pages (relocations
// are not applied: nothing runs the image's own code).
static EFI_STATUS load_pe(const Bytes &src, ImageRecord &r) {
    size_t n = src.size();
    if (n < 0x40 || src[0] != 'M' || src[1] != 'Z') return EFI_LOAD_ERROR;
    size_t pe = rd32(src, 0x3C);
    // The order matters: n - pe would wrap if pe were beyond the end. The 24 bytes are the 4-byte
    // signature and the 20-byte file header, which the reads below need.
    if (pe < 0x40 || pe > n || n - pe < 24 || memcmp(&src[pe], "PE\0\0", 4) != 0) return EFI_LOAD_ERROR;
    r.machine = rd16(src, pe + 4);
    size_t sections = rd16(src, pe + 6);
    size_t optional_size = rd16(src, pe + 20);
    size_t opt = pe + 24;
    // The last optional header field read here is the subsystem, at bytes 68 and 69, so 72 bytes
    // are enough. The fields used have the same offsets in the 32-bit (0x10b) and 64-bit (0x20b)
    // formats.
    if (optional_size < 72 || n - opt < optional_size) return EFI_LOAD_ERROR;
    UINT16 magic = rd16(src, opt);
    if (magic != 0x20b && magic != 0x10b) return EFI_LOAD_ERROR;
    r.major_image_version = rd16(src, opt + 44);
    UINT32 size_of_image = rd32(src, opt + 56);
    UINT32 size_of_headers = rd32(src, opt + 60);
    r.subsystem = rd16(src, opt + 68);
    // Accepts EFI applications (10), boot service drivers (11) and runtime drivers (12).
    if (r.subsystem < 10 || r.subsystem > 12) return EFI_UNSUPPORTED;
    if (size_of_image == 0 || size_of_headers > n || size_of_headers > size_of_image) return EFI_LOAD_ERROR;
    size_t table = opt + optional_size;
    if (sections > 96 || n - table < sections * 40) return EFI_LOAD_ERROR;
    // All sections are checked before memory is allocated, so a bad one leaves nothing to free and
    // the copy loop below can do without checks.
    for (size_t i = 0; i < sections; i++) {
        size_t s = table + i * 40;
        UINT32 vsize = rd32(src, s + 8), vaddr = rd32(src, s + 12), raw = rd32(src, s + 16), at = rd32(src, s + 20);
        // Copies the smaller of the two sizes. A raw size of 0x200 with a virtual size of 0x1F4
        // copies 0x1F4 bytes; when the virtual size is larger, the rest stays zero.
        UINT32 copy = raw < vsize ? raw : vsize;
        // The sums are made in 64 bits so that they cannot wrap. The limit is the image size
        // rounded up to whole pages, as allocated below: 0x2345 becomes 0x3000.
        if ((UINT64)at + copy > n || (UINT64)vaddr + copy > (((UINT64)size_of_image + 0xFFF) & ~0xFFFull))
            return EFI_LOAD_ERROR;
    }
    EFI_MEMORY_TYPE code = r.subsystem == 10   ? EfiLoaderCode
                           : r.subsystem == 11 ? EfiBootServicesCode
                                               : EfiRuntimeServicesCode;
    EFI_MEMORY_TYPE data = r.subsystem == 10   ? EfiLoaderData
                           : r.subsystem == 11 ? EfiBootServicesData
                                               : EfiRuntimeServicesData;
    r.page_count = EFI_SIZE_TO_PAGES(size_of_image);
    // Tries for pages below 4 GiB first and takes any address when that fails.
    EFI_PHYSICAL_ADDRESS base = 0xFFFFFFFF;
    if (pages_alloc_internal(AllocateMaxAddress, code, r.page_count, &base, true) != EFI_SUCCESS &&
        pages_alloc_internal(AllocateAnyPages, code, r.page_count, &base, true) != EFI_SUCCESS)
        return EFI_OUT_OF_RESOURCES;
    UINT8 *image = reinterpret_cast<UINT8 *>(base);
    // Gaps between sections and tails without file data must read as zero, and the copies below do
    // not write them.
    memset(image, 0, r.page_count * EFI_PAGE_SIZE);
    memcpy(image, src.data(), size_of_headers);
    for (size_t i = 0; i < sections; i++) {
        size_t s = table + i * 40;
        UINT32 vsize = rd32(src, s + 8), vaddr = rd32(src, s + 12), raw = rd32(src, s + 16), at = rd32(src, s + 20);
        memcpy(image + vaddr, src.data() + at, raw < vsize ? raw : vsize);
    }
    r.pages = base;
    r.loaded_image.ImageBase = image;
    r.loaded_image.ImageSize = size_of_image;
    r.loaded_image.ImageCodeType = code;
    r.loaded_image.ImageDataType = data;
    return EFI_SUCCESS;
}

// Reads the file a device path names through the simple file system
// protocol of the device it starts with.
static EFI_STATUS read_from_path(EFI_DEVICE_PATH_PROTOCOL *path, Bytes *out, EFI_HANDLE *device,
                                 EFI_DEVICE_PATH_PROTOCOL **file_path) {
    FakeFirmware &f = fw();
    EFI_DEVICE_PATH_PROTOCOL *rest = path;
    // On success rest points past the part that belongs to the device, which leaves the file name
    // nodes.
    EFI_STATUS status = f.bs->LocateDevicePath(&EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &rest, device);
    if (status != EFI_SUCCESS) return EFI_NOT_FOUND;
    *file_path = rest;
    std::u16string name;
    for (auto *node = rest; !device_path_is_end(node);) {
        UINT16 length = device_path_node_length(node);
        // Every remaining node must be a file path node. The length check also guarantees that the
        // loop advances.
        if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP || length < 4) return EFI_NOT_FOUND;
        const UINT8 *chars = reinterpret_cast<const UINT8 *>(node) + 4;
        std::u16string part;
        // The text follows the 4-byte node header, and i + 1 keeps both bytes of a character
        // inside the node. A node of 11 bytes holds 7 text bytes, of which three characters are
        // read and the odd byte is ignored.
        for (size_t i = 0; i + 1 < (size_t)length - 4; i += 2) {
            char16_t c = (char16_t)(chars[i] | chars[i + 1] << 8);
            if (!c) break;
            part.push_back(c);
        }
        // Joins nodes with one backslash unless either side brings its own: "\EFI" and "boot.efi"
        // give "\EFI\boot.efi".
        if (!name.empty() && name.back() != u'\\' && (part.empty() || part[0] != u'\\')) name.push_back(u'\\');
        name += part;
        node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(node) + length);
    }
    void *interface = nullptr;
    f.bs->HandleProtocol(*device, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &interface);
    auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(interface);
    EFI_FILE_PROTOCOL *root = nullptr, *file = nullptr;
    if (fs->OpenVolume(fs, &root) != EFI_SUCCESS) return EFI_NOT_FOUND;
    status = root->Open(root, &file, name.c_str(), EFI_FILE_MODE_READ, 0);
    root->Close(root);
    if (status != EFI_SUCCESS) return status == EFI_NOT_FOUND ? EFI_NOT_FOUND : EFI_LOAD_ERROR;
    out->clear();
    UINT8 chunk[65536];
    for (;;) {
        UINTN size = sizeof chunk;
        status = file->Read(file, &size, chunk);
        if (status != EFI_SUCCESS) {
            file->Close(file);
            return EFI_LOAD_ERROR;
        }
        // A successful read of 0 bytes marks the end of the file; short reads before that are
        // simply appended.
        if (size == 0) break;
        out->insert(out->end(), chunk, chunk + size);
    }
    file->Close(file);
    return EFI_SUCCESS;
}

static EFI_STATUS authenticate(EFI_DEVICE_PATH_PROTOCOL *path, void *buffer, UINTN size, bool boot_policy) {
    FakeFirmware &f = fw();
    void *interface = nullptr;
    EFI_STATUS status = EFI_SUCCESS;
    bool have_security2 = false;
    // Asks the first Security2 protocol in the database through its function pointer, so a hook
    // placed there by the code under test is called. The loop ends right after the call, so it
    // does not matter if the hook changes the handle list.
    for (auto &h : f.state->handles)
        if (ProtocolEntry *p = find_protocol(h.get(), EFI_SECURITY2_ARCH_PROTOCOL_GUID)) {
            auto *s2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(p->interface);
            status = s2->FileAuthentication(s2, path, buffer, size, boot_policy);
            have_security2 = true;
            break;
        }
    // A Security2 refusal is final. After its approval the older protocol is asked as well only if
    // load_image_asks_both is set, and its answer then replaces the first.
    if (have_security2 && !(status == EFI_SUCCESS && f.load_image_asks_both)) return status;
    for (auto &h : f.state->handles)
        if (ProtocolEntry *p = find_protocol(h.get(), EFI_SECURITY_ARCH_PROTOCOL_GUID)) {
            interface = p->interface;
            break;
        }
    // The older protocol judges by path, so it is skipped for an image without one. With neither
    // protocol installed the result is EFI_SUCCESS.
    if (!interface || !path) return status;
    auto *s = static_cast<EFI_SECURITY_ARCH_PROTOCOL *>(interface);
    return s->FileAuthenticationState(s, 0, path);
}

static EFI_STATUS EFIAPI load_image(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *device_path,
                                    void *source_buffer, UINTN source_size, EFI_HANDLE *image_handle) {
    if (!enter_boot_service("LoadImage")) return EFI_UNSUPPORTED;
    FakeFirmware &f = fw();
    LoadImageCall call{
        boot_policy != 0, parent, DevicePath::copy_of(device_path), device_path == nullptr, source_buffer, source_size,
        EFI_SUCCESS,      nullptr};
    // Every return past the gate goes through here, so failed loads are logged as well.
    // *image_handle is read just for the two results that produce an image, by which time it has
    // been set.
    auto finish = [&](EFI_STATUS status) {
        call.status = status;
        call.image = (status == EFI_SUCCESS || status == EFI_SECURITY_VIOLATION) ? *image_handle : nullptr;
        f.load_image_calls.push_back(call);
        return status;
    };
    if (!image_handle) return finish(EFI_INVALID_PARAMETER);
    Handle *parent_handle = find_handle(parent);
    if (!parent_handle || !find_protocol(parent_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID))
        return finish(EFI_INVALID_PARAMETER);

    auto record = std::make_unique<ImageRecord>();
    ImageRecord &r = *record;
    EFI_HANDLE device = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *file_path = device_path;
    void *auth_buffer;
    // A source buffer takes precedence over the path, which then serves to identify the image. If
    // no device matches, the device stays null and the whole path is kept as the file path.
    if (source_buffer) {
        if (source_size == 0) return finish(EFI_LOAD_ERROR);
        const UINT8 *p = static_cast<const UINT8 *>(source_buffer);
        r.source.assign(p, p + source_size);
        auth_buffer = source_buffer;
        if (device_path) {
            EFI_DEVICE_PATH_PROTOCOL *rest = device_path;
            EFI_HANDLE found = nullptr;
            if (f.bs->LocateDevicePath(&EFI_DEVICE_PATH_PROTOCOL_GUID, &rest, &found) == EFI_SUCCESS) {
                device = found;
                file_path = rest;
            }
        }
    } else {
        if (!device_path) return finish(EFI_NOT_FOUND);
        EFI_STATUS status = read_from_path(device_path, &r.source, &device, &file_path);
        if (status != EFI_SUCCESS) return finish(status);
        auth_buffer = r.source.data();
    }
    // Authentication comes before parsing, so a denied image is reported with the verdict even if
    // it is not a valid PE file.
    EFI_STATUS verdict = authenticate(device_path, auth_buffer, r.source.size(), boot_policy != 0);
    // A security violation does not stop the load: the image gets a handle and the caller sees the
    // violation, but StartImage will refuse it. Any other error ends here without an image.
    if (verdict != EFI_SUCCESS && verdict != EFI_SECURITY_VIOLATION) return finish(verdict);

    memset(&r.loaded_image, 0, sizeof r.loaded_image);
    EFI_STATUS status = load_pe(r.source, r);
    if (status != EFI_SUCCESS) return finish(status);
    r.device_path = DevicePath::copy_of(device_path);
    r.file_path = DevicePath::copy_of(file_path);
    r.load_status = verdict;
    r.loaded_image.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    r.loaded_image.ParentHandle = parent;
    r.loaded_image.SystemTable = f.st;
    r.loaded_image.DeviceHandle = device;
    r.loaded_image.FilePath = file_path ? r.file_path.get() : nullptr;
    // There is no break, so the entry registered last wins when the same bytes were registered
    // twice.
    for (auto &registered : f.state->registered_images)
        if (registered.first == r.source) r.entry = registered.second;
    if (!r.entry) r.entry = f.default_image_entry;
    EFI_HANDLE handle = nullptr;
    // The protocol points into the record. The record is on the heap, so the address holds when
    // its owner moves into the images list below.
    install_one(&handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &r.loaded_image);
    if (device_path) install_one(&handle, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, r.device_path.get());
    r.handle = handle;
    *image_handle = handle;
    f.images.push_back(std::move(record));
    return finish(verdict);
}

static void unload(ImageRecord &r) {
    uninstall_one(r.handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &r.loaded_image);
    // Without a device path the first removal has already ended the handle, so it has to be looked
    // up again. The record itself stays, marked as unloaded.
    if (find_handle(r.handle)) uninstall_one(r.handle, EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID, r.device_path.get());
    if (r.pages) pages_free_internal(r.pages, r.page_count);
    r.unloaded = true;
}

static bool running(EFI_HANDLE image) {
    // Looks through the whole stack, because an image that has started another one is still
    // running.
    for (StartFrame *frame : fw().state->start_stack)
        if (frame->image == image) return true;
    return false;
}

static EFI_STATUS EFIAPI start_image(EFI_HANDLE image_handle, UINTN *exit_data_size, CHAR16 **exit_data) {
    if (!enter_boot_service("StartImage")) return EFI_UNSUPPORTED;
    FakeFirmware &f = fw();
    f.start_image_calls++;
    ImageRecord *r = f.image(image_handle);
    // An image can be started once; a driver that stays loaded after its entry returned cannot be
    // started again.
    if (!r || r->unloaded || r->started) return EFI_INVALID_PARAMETER;
    if (r->load_status == EFI_SECURITY_VIOLATION) return EFI_SECURITY_VIOLATION;
    if (!f.startable_machines.count(r->machine)) return EFI_UNSUPPORTED;
    if (!r->entry) {
        report_misuse("StartImage of an image without a registered entry (register_image or default_image_entry)");
        return EFI_UNSUPPORTED;
    }
    // Set before the entry runs, so that the image cannot start itself again and Exit does not
    // take it for one that never ran.
    r->started = true;
    StartFrame frame;
    frame.image = image_handle;
    frame.exit_status = EFI_SUCCESS;
    size_t depth = f.state->start_stack.size();
    // The stack holds a pointer to a local of this call, so it must be taken off before returning.
    f.state->start_stack.push_back(&frame);
    EFI_STATUS status;
    // There are two ways back: the entry returns its status, or Exit stores one in the frame and
    // jumps here with 1.
    if (setjmp(frame.exit_jump) == 0)
        status = r->entry(image_handle, f.st);
    else
        status = frame.exit_status;
    // Also drops the frames of nested images that an Exit jumped over. depth may be used after the
    // jump because it does not change after setjmp.
    trim_start_stack(depth);
    r = f.image(image_handle);
    r->exit_status = status;
    if (exit_data_size) *exit_data_size = 0;
    if (exit_data) *exit_data = nullptr;
    // Applications (and images that fail) are unloaded as soon as they return.
    if (r->subsystem == 10 || EFI_ERROR(status)) unload(*r);
    return status;
}

static EFI_STATUS EFIAPI exit_service(EFI_HANDLE image_handle, EFI_STATUS exit_status, UINTN exit_data_size,
                                      CHAR16 *exit_data) {
    if (!enter_boot_service("Exit")) return EFI_UNSUPPORTED;
    FakeFirmware &f = fw();
    auto &stack = f.state->start_stack;
    if (ImageRecord *r = f.image(image_handle)) {
        // The size is in bytes and a CHAR16 has two, so 10 bytes become 5 characters. The copy
        // must be made before the buffer is freed below.
        if (exit_data && exit_data_size) r->exit_data.assign(exit_data, exit_data_size / 2);
        if (!r->started && !r->unloaded) {  // Exit of a loaded image that never ran unloads it
            unload(*r);
            return EFI_SUCCESS;
        }
    }
    // Frees the data only if it is a known pool allocation, so a string in static memory is left
    // alone.
    if (exit_data && f.state->pool.count(exit_data)) f.bs->FreePool(exit_data);
    // Searches from the innermost start outwards. Exit of an outer image is reported as misuse but
    // still carried out, which abandons the images started inside it.
    for (size_t i = stack.size(); i-- > 0;) {
        if (stack[i]->image != image_handle) continue;
        if (i + 1 != stack.size()) report_misuse("Exit of an image that is not the one running");
        StartFrame *frame = stack[i];
        frame->exit_status = exit_status;
        longjmp(frame->exit_jump, 1);
    }
    // The image under test has no start frame here, so there is nowhere to jump to; the halt hands
    // control to the test's catcher.
    if (image_handle == f.image_handle) {
        report_misuse("Exit of the running image outside FakeFirmware::run_image");
        host_halt("Exit of the running image outside FakeFirmware::run_image");
    }
    return EFI_INVALID_PARAMETER;
}

static EFI_STATUS EFIAPI unload_image(EFI_HANDLE image_handle) {
    if (!enter_boot_service("UnloadImage")) return EFI_UNSUPPORTED;
    FakeFirmware &f = fw();
    f.unload_image_calls++;
    ImageRecord *r = f.image(image_handle);
    if (!r || r->unloaded) return EFI_INVALID_PARAMETER;
    // Its code is still on the call stack, so its pages must not be freed yet.
    if (running(image_handle)) return EFI_UNSUPPORTED;  // no Unload function of its own
    unload(*r);
    return EFI_SUCCESS;
}

void init_image_services(EFI_BOOT_SERVICES &bs) {
    bs.LoadImage = load_image;
    bs.StartImage = start_image;
    bs.Exit = exit_service;
    bs.UnloadImage = unload_image;
}

}  // namespace fakefw

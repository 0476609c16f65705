// In-memory volumes behind the simple file system and file protocols.
#include <gtest/gtest.h>

#include <cstring>

#include "fakefw/internal.h"

namespace fakefw {

using Node = FakeVolume::Node;

static constexpr EFI_GUID kFileSystemInfoId = EFI_FILE_SYSTEM_INFO_ID;
static constexpr UINT64 kDirectorySize = 4096;

// Only a to z are mapped, so u'b' (98) becomes u'B' (66); accented and other non-ASCII letters
// keep their value and must match exactly.
static char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? (char16_t)(c - 32) : c; }

// Lengths are compared first, which lets the loop index both views with one counter. "Boot"
// matches "BOOT", but "Boot" never matches "Boot.efi".
static bool same_name(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// Returns a borrowed pointer to the first match in insertion order. Each node is held by its own
// unique_ptr, so the pointer stays valid when the children vector grows.
static Node *child(Node *dir, std::u16string_view name) {
    for (auto &c : dir->children)
        if (same_name(c->name, name)) return c.get();
    return nullptr;
}

// Empty components are dropped, so "\EFI\\BOOT\" yields EFI and BOOT, and a lone "\" yields an
// empty list that walk() resolves to its start. Test-side paths pass slash_too; protocol paths
// don't, so there a "/" is an ordinary name character.
static std::vector<std::u16string> split(std::u16string_view path, bool slash_too) {
    std::vector<std::u16string> parts;
    std::u16string current;
    for (char16_t c : path) {
        if (c == u'\\' || (slash_too && c == u'/')) {
            if (!current.empty()) parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    // The last component has no separator behind it to push it, so it is added here.
    if (!current.empty()) parts.push_back(current);
    return parts;
}

// Built from the leaf upwards by prepending. The root needs its own case because the loop stops at
// a node without a parent and would give an empty string.
static std::u16string path_of(const Node *n) {
    if (!n->parent) return u"\\";
    std::u16string out;
    for (; n->parent; n = n->parent) out = u"\\" + n->name + out;
    return out;
}

// Walks from start; ".." goes up, "." stays. nullptr when a component is missing.
static Node *walk(Node *start, const std::vector<std::u16string> &parts, size_t count) {
    Node *n = start;
    // The n test ends the walk as soon as a step fails. Going ".." from the root takes its null
    // parent, so that path is reported as missing instead of staying at the root.
    for (size_t i = 0; i < count && n; i++) {
        if (parts[i] == u".") continue;
        if (parts[i] == u"..") {
            n = n->parent;
            continue;
        }
        // A file in the middle of a path has nothing below it, so "a.txt\b" gives nullptr.
        n = n->dir ? child(n, parts[i]) : nullptr;
    }
    return n;
}

// Accepts both separators and starts at the root; an empty path therefore finds the root itself.
// The volume is const but the node is not, which lets faults() hand out a modifiable reference.
static Node *lookup(const FakeVolume &v, std::string_view path) {
    std::vector<std::u16string> parts = split(u16(path), true);
    return walk(v.root.get(), parts, parts.size());
}

// Does not look for an existing entry of the same name; callers search first. The parent takes
// ownership, and the attributes set here are defaults that callers may overwrite.
static Node *make_node(Node *parent, std::u16string name, bool dir) {
    auto n = std::make_unique<Node>();
    n->name = std::move(name);
    n->dir = dir;
    n->parent = parent;
    n->attributes = dir ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
    parent->children.push_back(std::move(n));
    return parent->children.back().get();
}

// Requires a node with a parent. Ownership moves to deleted_nodes instead of ending, because open
// handles keep raw node pointers and may still be used after the removal.
static void remove_node(Node *n) {
    Node *parent = n->parent;
    for (auto it = parent->children.begin(); it != parent->children.end(); ++it)
        if (it->get() == n) {
            n->deleted = true;
            fw().state->deleted_nodes.push_back(std::move(*it));
            // The node must be moved out before this erase, which would otherwise destroy it. The
            // erase also invalidates the iterator, hence the immediate return.
            parent->children.erase(it);
            return;
        }
}

static void log_op(FileHandle *h, FileOp::Kind kind, UINT64 position, UINT64 size, EFI_STATUS status) {
    h->volume->ops.push_back({kind, path_of(h->node), position, size, status});
}

// Declared early because file_open creates handles while new_handle itself needs the address of
// file_open.
static FileHandle *new_handle(FakeVolume *v, Node *n, UINT64 mode);

// Finds the handle by comparing addresses, so an unknown pointer is never dereferenced. Closed
// handles stay in the list, which is how use after close can be told apart from a pointer that was
// never a handle.
static FileHandle *handle_of(EFI_FILE_PROTOCOL *self, const char *service) {
    for (auto &h : fw().state->file_handles)
        if (&h->protocol == self) {
            if (h->open) return h.get();
            report_misuse(std::string(service) + " on a file handle that was closed");
            return nullptr;
        }
    report_misuse(std::string(service) + " on something that is not a file handle");
    return nullptr;
}

// ---- EFI_FILE_INFO

static Bytes file_info(const Node *n, std::u16string_view name) {
    FakeFirmware &f = fw();
    // 80 bytes of fixed fields, then the name and its terminator in two-byte characters: "a.txt"
    // gives 80 + 6 * 2 = 92. The terminator comes from the zero fill of the buffer.
    size_t size = 80 + (name.size() + 1) * 2;
    Bytes out(size, 0);
    EFI_FILE_INFO info{};
    info.Size = size;
    // A directory reports the clusters it occupies as its size, as the FAT
    // driver does; reading it gives its entries, not that many bytes.
    info.FileSize = n->dir ? kDirectorySize : n->data.size();
    // Rounds up to a multiple of 4096: 0 stays 0, 1 becomes 4096 and 4097 becomes 8192.
    info.PhysicalSize = (info.FileSize + 4095) & ~4095ull;
    info.CreateTime = info.LastAccessTime = info.ModificationTime = f.time;
    info.Attribute = n->attributes | (n->dir ? EFI_FILE_DIRECTORY : 0);
    // Copies just the fixed fields; the struct also declares the start of the name, which is
    // written separately behind them.
    memcpy(out.data(), &info, 80);
    if (!name.empty()) memcpy(out.data() + 80, name.data(), name.size() * 2);
    return out;
}

// The size is checked before the pointer, so a caller can probe with size 0 and a null buffer and
// get the needed size back with EFI_BUFFER_TOO_SMALL.
static EFI_STATUS copy_out(const Bytes &record, UINTN *buffer_size, void *buffer) {
    if (*buffer_size < record.size()) {
        *buffer_size = record.size();
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer) return EFI_INVALID_PARAMETER;
    memcpy(buffer, record.data(), record.size());
    *buffer_size = record.size();
    return EFI_SUCCESS;
}

// ---- the file protocol

static EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle_out, const CHAR16 *file_name,
                                   UINT64 open_mode, UINT64 attributes) {
    if (!enter_boot_service("File.Open")) return EFI_UNSUPPORTED;
    FileHandle *h = handle_of(self, "File.Open");
    if (!h || !new_handle_out || !file_name) return EFI_INVALID_PARAMETER;
    // Just these three combinations are accepted; create without write, or write without read, is
    // an invalid parameter.
    const UINT64 r = EFI_FILE_MODE_READ, rw = r | EFI_FILE_MODE_WRITE, rwc = rw | EFI_FILE_MODE_CREATE;
    if (open_mode != r && open_mode != rw && open_mode != rwc) return EFI_INVALID_PARAMETER;
    FakeVolume *v = h->volume;
    std::u16string_view name(file_name);
    // Real firmware refuses an empty name rather than reopening the directory.
    if (name.empty()) return EFI_INVALID_PARAMETER;
    // A trailing separator asks for a directory.
    bool dir_intended = name.back() == u'\\';
    std::vector<std::u16string> parts = split(name, false);
    // A leading backslash makes the path absolute within the volume; otherwise it is relative to
    // the directory this handle refers to.
    Node *start = name[0] == u'\\' ? v->root.get() : h->node;
    if (!start->dir) return EFI_NOT_FOUND;
    // For "\" the component list is empty and the result is the root itself.
    Node *target = walk(start, parts, parts.size());
    if (target && dir_intended && !target->dir) return EFI_NOT_FOUND;
    if (!target) {
        // Resolves everything but the last component, since a create may add one new entry but not
        // missing directories above it.
        Node *parent = parts.empty() ? nullptr : walk(start, parts, parts.size() - 1);
        // "." and ".." can end up here when they lead nowhere, such as ".." from the root, and
        // must not become names of new entries.
        if (!parent || !parent->dir || parts.back() == u"." || parts.back() == u"..") return EFI_NOT_FOUND;
        if (open_mode != rwc) return EFI_NOT_FOUND;
        if (v->read_only) return EFI_WRITE_PROTECTED;
        target = make_node(parent, parts.back(), attributes & EFI_FILE_DIRECTORY);
        // The directory bit is set again from the node's type so attributes and dir agree, and a
        // new file gets the archive bit even when the caller did not ask for it.
        target->attributes = (attributes & EFI_FILE_VALID_ATTR) | (target->dir ? EFI_FILE_DIRECTORY : 0);
        if (!target->dir && !(target->attributes & EFI_FILE_ARCHIVE)) target->attributes |= EFI_FILE_ARCHIVE;
    }
    // Counted before the fault and permission checks, so refused opens are included. Opens that
    // return earlier, such as those of missing files, are neither counted nor logged.
    target->stats.opens++;
    // An injected fault takes precedence over the write checks below.
    EFI_STATUS status = target->faults.open;
    if (status == EFI_SUCCESS && (open_mode & EFI_FILE_MODE_WRITE)) {
        if (v->read_only)
            status = EFI_WRITE_PROTECTED;
        else if (target->attributes & EFI_FILE_READ_ONLY)
            status = EFI_ACCESS_DENIED;
    }
    v->ops.push_back({FileOp::Open, path_of(target), 0, 0, status});
    if (status != EFI_SUCCESS) return status;
    *new_handle_out = &new_handle(v, target, open_mode)->protocol;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *self) {
    if (!enter_boot_service("File.Close")) return EFI_UNSUPPORTED;
    FileHandle *h = handle_of(self, "File.Close");
    if (!h) return EFI_INVALID_PARAMETER;
    log_op(h, FileOp::Close, h->position, 0, EFI_SUCCESS);
    // The record is kept and just marked closed; handle_of relies on this to recognise later use.
    h->open = false;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI file_delete(EFI_FILE_PROTOCOL *self) {
    if (!enter_boot_service("File.Delete")) return EFI_UNSUPPORTED;
    FileHandle *h = handle_of(self, "File.Delete");
    if (!h) return EFI_INVALID_PARAMETER;
    Node *n = h->node;
    // Needs a writable handle and volume. The root, which has no parent, and directories that
    // still have children are refused.
    bool can = (h->mode & EFI_FILE_MODE_WRITE) && !h->volume->read_only && n->parent &&
               !(n->dir && !n->children.empty());
    EFI_STATUS status = can ? EFI_SUCCESS : EFI_WARN_DELETE_FAILURE;
    log_op(h, FileOp::Delete, h->position, 0, status);
    // The handle is closed even when the deletion is refused, and the refusal is a warning status
    // rather than an error.
    h->open = false;
    if (can) remove_node(n);
    return status;
}

// The list is rebuilt for each directory read, so dir_index counts into the current children. With
// dot entries enabled, a subdirectory holding one file has three entries; the root gets no dot
// entries.
static std::vector<std::pair<std::u16string, Node *>> dir_entries(FileHandle *h) {
    std::vector<std::pair<std::u16string, Node *>> out;
    Node *n = h->node;
    if (n->parent && h->volume->dot_entries) {
        out.push_back({u".", n});
        out.push_back({u"..", n->parent});
    }
    for (auto &c : n->children) out.push_back({c->name, c.get()});
    return out;
}

static EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, void *buffer) {
    if (!enter_boot_service("File.Read")) return EFI_UNSUPPORTED;
    FileHandle *h = handle_of(self, "File.Read");
    if (!h || !buffer_size) return EFI_INVALID_PARAMETER;
    Node *n = h->node;
    n->stats.reads++;
    // Records the requested size before it is overwritten with the result, and does so for reads
    // that then fail too.
    n->stats.read_sizes.push_back(*buffer_size);
    FileFaults &faults = n->faults;
    // The counter already includes this call, so read_fail_after = 2 lets two reads through and
    // fails from the third on.
    if (faults.read != EFI_SUCCESS && n->stats.reads > faults.read_fail_after) {
        log_op(h, FileOp::Read, h->position, 0, faults.read);
        return faults.read;
    }
    if (n->dir) {
        auto entries = dir_entries(h);
        // The end of a directory is reported as success with size 0.
        if (h->dir_index >= entries.size()) {
            *buffer_size = 0;
            return EFI_SUCCESS;
        }
        auto &entry = entries[h->dir_index];
        Bytes record = file_info(entry.second, entry.first);
        if (entry.first == u"." || entry.first == u"..") {  // dot entries are directories without data
            EFI_FILE_INFO *info = reinterpret_cast<EFI_FILE_INFO *>(record.data());
            info->FileSize = info->PhysicalSize = 0;
            info->Attribute = EFI_FILE_DIRECTORY;
        }
        EFI_STATUS status = copy_out(record, buffer_size, buffer);
        // The index moves only on success, so after EFI_BUFFER_TOO_SMALL the caller can retry with
        // a larger buffer and get the same entry.
        if (status == EFI_SUCCESS) h->dir_index++;
        return status;
    }
    // readable_size cuts reads short without changing the size that file_info reports. With 1000
    // bytes of data and readable_size 600, reads at 600 to 1000 succeed with 0 bytes, while
    // position 1001 is a device error.
    UINT64 end = n->data.size() < faults.readable_size ? n->data.size() : faults.readable_size;
    if (h->position > n->data.size()) {
        log_op(h, FileOp::Read, h->position, 0, EFI_DEVICE_ERROR);
        return EFI_DEVICE_ERROR;
    }
    UINT64 available = h->position < end ? end - h->position : 0;
    UINT64 count = *buffer_size < available ? *buffer_size : available;
    // A max_read of 0 means no limit. For a request of 4096 with 600 bytes available and max_read
    // 512, 512 bytes are returned and the caller has to read again.
    if (faults.max_read && count > faults.max_read) count = faults.max_read;
    if (count && !buffer) return EFI_INVALID_PARAMETER;
    if (count) memcpy(buffer, n->data.data() + h->position, count);
    // Logged before the position advances, so the entry holds the offset where the read began.
    log_op(h, FileOp::Read, h->position, count, EFI_SUCCESS);
    h->position += count;
    *buffer_size = count;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI file_write(EFI_FILE_PROTOCOL *self, UINTN *buffer_size, const void *buffer) {
    if (!enter_boot_service("File.Write")) return EFI_UNSUPPORTED;
    FileHandle *h = handle_of(self, "File.Write");
    if (!h || !buffer_size) return EFI_INVALID_PARAMETER;
    Node *n = h->node;
    // Refused writes are counted as well.
    n->stats.writes++;
    EFI_STATUS status = EFI_SUCCESS;
    // The first matching condition decides the status, so a read-only volume hides both a
    // read-only handle and an injected write fault.
    if (n->dir)
        status = EFI_UNSUPPORTED;
    else if (h->volume->read_only)
        status = EFI_WRITE_PROTECTED;
    else if (!(h->mode & EFI_FILE_MODE_WRITE))
        status = EFI_ACCESS_DENIED;
    else if (n->faults.write != EFI_SUCCESS)
        status = n->faults.write;
    else if (*buffer_size && !buffer)
        status = EFI_INVALID_PARAMETER;
    if (status != EFI_SUCCESS) {
        log_op(h, FileOp::Write, h->position, 0, status);
        *buffer_size = 0;
        return status;
    }
    UINTN count = *buffer_size;
    // A short write is still a success; the caller learns about it only from the returned size. A
    // max_write of 0 means no limit.
    if (n->faults.max_write && count > n->faults.max_write) count = n->faults.max_write;
    // Writing past the end fills the gap with zeros: with 10 bytes of data, 5 bytes written at
    // position 100 give a size of 105. Writes inside the file leave its size alone.
    if (n->data.size() < h->position + count) n->data.resize(h->position + count, 0);
    if (count) memcpy(n->data.data() + h->position, buffer, count);
    log_op(h, FileOp::Write, h->position, count, EFI_SUCCESS);
    h->position += count;
    *buffer_size = count;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI file_get_position(EFI_FILE_PROTOCOL *self, UINT64 *position) {
    if (!enter_boot_service("File.GetPosition")) return EFI_UNSUPPORTED;
    FileHandle *h = handle_of(self, "File.GetPosition");
    if (!h || !position) return EFI_INVALID_PARAMETER;
    // Directories keep an entry index instead of a byte position, so there is nothing to report.
    if (h->node->dir) return EFI_UNSUPPORTED;
    *position = h->position;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI file_set_position(EFI_FILE_PROTOCOL *self, UINT64 position) {
    if (!enter_boot_service("File.SetPosition")) return EFI_UNSUPPORTED;
    FileHandle *h = handle_of(self, "File.SetPosition");
    if (!h) return EFI_INVALID_PARAMETER;
    Node *n = h->node;
    n->stats.set_positions++;
    EFI_STATUS status = n->faults.set_position;
    // A directory can only be rewound, which restarts its listing at the first entry.
    if (status == EFI_SUCCESS && n->dir && position != 0) status = EFI_UNSUPPORTED;
    // Logs the requested value, so a seek to the end appears as all ones and not as the resulting
    // offset.
    log_op(h, FileOp::SetPosition, position, 0, status);
    if (status != EFI_SUCCESS) return status;
    if (n->dir)
        h->dir_index = 0;
    else
        h->position = position == ~0ull ? n->data.size() : position;
    return EFI_SUCCESS;
}

static EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *buffer_size,
                                       void *buffer) {
    if (!enter_boot_service("File.GetInfo")) return EFI_UNSUPPORTED;
    FileHandle *h = handle_of(self, "File.GetInfo");
    if (!h || !type || !buffer_size) return EFI_INVALID_PARAMETER;
    Node *n = h->node;
    n->stats.get_infos++;
    EFI_STATUS status = n->faults.get_info;
    if (status != EFI_SUCCESS) {
        log_op(h, FileOp::GetInfo, h->position, 0, status);
        return status;
    }
    Bytes record;
    if (efi_guid_equal(*type, EFI_FILE_INFO_ID)) {
        // The root has no name of its own, so its record carries an empty one and is 82 bytes
        // long.
        record = file_info(n, n->parent ? std::u16string_view(n->name) : std::u16string_view());
    } else if (efi_guid_equal(*type, kFileSystemInfoId)) {
        // Size u64, ReadOnly, VolumeSize u64 at 16, FreeSpace u64 at 24, BlockSize u32 at 32, label at 36.
        record.assign(36 + 2, 0);
        // The volume size of 64 MiB and the 32 MiB of free space are fixed and do not follow what
        // the files hold. The two bytes behind offset 36 are the terminator of an empty label,
        // making the record 38 bytes.
        UINT64 size = record.size(), volume_size = 64ull << 20, free_space = 32ull << 20;
        UINT32 block = 512;
        memcpy(&record[0], &size, 8);
        record[8] = h->volume->read_only;
        memcpy(&record[16], &volume_size, 8);
        memcpy(&record[24], &free_space, 8);
        memcpy(&record[32], &block, 4);
    } else {
        return unsupported("File.GetInfo(other information type)");
    }
    status = copy_out(record, buffer_size, buffer);
    // Size probes are logged too, with the needed record size and EFI_BUFFER_TOO_SMALL.
    log_op(h, FileOp::GetInfo, h->position, record.size(), status);
    return status;
}

static EFI_STATUS EFIAPI file_set_info(EFI_FILE_PROTOCOL *, const EFI_GUID *, UINTN, const void *) {
    if (!enter_boot_service("File.SetInfo")) return EFI_UNSUPPORTED;
    return unsupported("File.SetInfo");
}

static EFI_STATUS EFIAPI file_flush(EFI_FILE_PROTOCOL *self) {
    if (!enter_boot_service("File.Flush")) return EFI_UNSUPPORTED;
    FileHandle *h = handle_of(self, "File.Flush");
    if (!h) return EFI_INVALID_PARAMETER;
    Node *n = h->node;
    n->stats.flushes++;
    EFI_STATUS status = n->faults.flush;
    // Flushing a file needs a handle opened for writing; directories are exempt.
    if (status == EFI_SUCCESS && !n->dir && !(h->mode & EFI_FILE_MODE_WRITE)) status = EFI_ACCESS_DENIED;
    log_op(h, FileOp::Flush, h->position, 0, status);
    return status;
}

// The handle is allocated on its own so that the protocol address given to the caller stays fixed
// while the list grows. That address is also the key handle_of searches for.
static FileHandle *new_handle(FakeVolume *v, Node *n, UINT64 mode) {
    auto h = std::make_unique<FileHandle>();
    memset(&h->protocol, 0, sizeof h->protocol);
    h->protocol.Revision = 0x00010000;
    h->protocol.Open = file_open;
    h->protocol.Close = file_close;
    h->protocol.Delete = file_delete;
    h->protocol.Read = file_read;
    h->protocol.Write = file_write;
    h->protocol.GetPosition = file_get_position;
    h->protocol.SetPosition = file_set_position;
    h->protocol.GetInfo = file_get_info;
    h->protocol.SetInfo = file_set_info;
    h->protocol.Flush = file_flush;
    h->volume = v;
    h->node = n;
    h->mode = mode;
    fw().state->file_handles.push_back(std::move(h));
    return fw().state->file_handles.back().get();
}

// The protocol is embedded in the volume, so its address identifies the volume; an unknown pointer
// gives nullptr.
FakeVolume *volume_for_protocol(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *protocol) {
    for (auto &v : fw().state->volumes)
        if (&v->protocol == protocol) return v.get();
    return nullptr;
}

static EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
    if (!enter_boot_service("SimpleFileSystem.OpenVolume")) return EFI_UNSUPPORTED;
    FakeVolume *v = volume_for_protocol(self);
    if (!v || !root) return EFI_INVALID_PARAMETER;
    if (v->open_volume_status != EFI_SUCCESS) return v->open_volume_status;
    // The root handle is writable unless the volume is read-only at this moment; the mode is
    // stored in the handle and not updated later.
    UINT64 mode = EFI_FILE_MODE_READ | (v->read_only ? 0 : EFI_FILE_MODE_WRITE);
    FileHandle *h = new_handle(v, v->root.get(), mode);
    log_op(h, FileOp::Open, 0, 0, EFI_SUCCESS);
    *root = &h->protocol;
    return EFI_SUCCESS;
}

// Reads the node directly, so no handle is created, nothing is logged or counted, and injected
// faults do not apply. On failure out is left untouched.
bool volume_read_file(FakeVolume &volume, std::u16string_view path, Bytes *out) {
    std::vector<std::u16string> parts = split(path, false);
    Node *n = walk(volume.root.get(), parts, parts.size());
    if (!n || n->dir) return false;
    *out = n->data;
    return true;
}

// ---- the volume seen from the test

FakeVolume::FakeVolume() : root(std::make_unique<Node>()) {
    // The root keeps an empty name and no parent; the missing parent is what path_of, file_delete
    // and remove() recognise it by.
    root->dir = true;
    root->attributes = EFI_FILE_DIRECTORY;
    memset(&protocol, 0, sizeof protocol);
    protocol.Revision = 0x00010000;
    protocol.OpenVolume = open_volume;
}

FakeVolume::~FakeVolume() = default;

// Creates missing parent directories on the way and ignores read_only, so a test can fill a volume
// that the code under test cannot write to.
void FakeVolume::add_file(std::string_view path, const Bytes &data, UINT64 attributes) {
    std::vector<std::u16string> parts = split(u16(path), true);
    if (parts.empty()) {
        ADD_FAILURE() << "fakefw: add_file with an empty path";
        return;
    }
    Node *dir = root.get();
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        Node *next = child(dir, parts[i]);
        dir = next ? next : make_node(dir, parts[i], true);
    }
    Node *n = child(dir, parts.back());
    // An existing file is reused, so its statistics and faults survive and handles already open on
    // it see the new contents.
    if (!n) n = make_node(dir, parts.back(), false);
    n->dir = false;
    n->data = data;
    n->attributes = attributes & ~EFI_FILE_DIRECTORY;
}

void FakeVolume::add_file(std::string_view path, std::string_view text) { add_file(path, bytes_of(text)); }

// Components that already exist are kept, so repeating a call changes nothing, and an empty path
// adds nothing.
void FakeVolume::add_dir(std::string_view path) {
    Node *dir = root.get();
    for (auto &part : split(u16(path), true)) {
        Node *next = child(dir, part);
        dir = next ? next : make_node(dir, part, true);
    }
}

// Missing paths and the root are ignored. Unlike file_delete, this removes a directory together
// with everything below it, and handles open on those nodes remain usable.
void FakeVolume::remove(std::string_view path) {
    Node *n = lookup(*this, path);
    if (n && n->parent) remove_node(n);
}

bool FakeVolume::exists(std::string_view path) const { return lookup(*this, path) != nullptr; }

bool FakeVolume::is_dir(std::string_view path) const {
    Node *n = lookup(*this, path);
    return n && n->dir;
}

// A missing file and an empty one both give empty bytes; exists() tells them apart.
Bytes FakeVolume::contents(std::string_view path) const {
    Node *n = lookup(*this, path);
    return n ? n->data : Bytes();
}

// The reference is live: changes apply to the next operation on the file, including through
// handles already open. A missing path fails the test and yields a shared dummy, so the caller
// still has something to write to.
FileFaults &FakeVolume::faults(std::string_view path) {
    Node *n = lookup(*this, path);
    if (!n) {
        ADD_FAILURE() << "fakefw: faults() of a missing file " << path;
        static FileFaults unused;
        return unused;
    }
    return n->faults;
}

// A missing path is not a failure here, unlike in faults(); it gives default statistics, so a test
// can also ask about a file that was never created.
const FileStats &FakeVolume::stats(std::string_view path) const {
    static const FileStats none;
    Node *n = lookup(*this, path);
    return n ? n->stats : none;
}

// Counts directory and root handles too, so code that leaves the volume root open shows up here.
size_t FakeVolume::open_handles() const {
    size_t count = 0;
    for (auto &h : fw().state->file_handles)
        if (h->volume == this && h->open) count++;
    return count;
}

// Names come in insertion order and without dot entries; a missing path or a file gives an empty
// list.
std::vector<std::u16string> FakeVolume::list(std::string_view dir) const {
    std::vector<std::u16string> out;
    Node *n = lookup(*this, dir);
    if (n && n->dir)
        for (auto &c : n->children) out.push_back(c->name);
    return out;
}

// ---- volumes attached to handles

FakeVolume &FakeFirmware::add_volume_on(EFI_HANDLE handle) {
    // The volume goes into the list before its protocol is installed, and it is allocated on its
    // own, so the installed address stays valid when more volumes are added.
    state->volumes.push_back(std::make_unique<FakeVolume>());
    FakeVolume &v = *state->volumes.back();
    v.handle = install_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v.protocol);
    return v;
}

FakeVolume &FakeFirmware::add_volume(const DevicePath &path) { return add_volume_on(add_device_handle(path)); }

}  // namespace fakefw

// The unified image stub's add-on name rules: load_addons_from_dir over a
// directory whose entries (attributes and names) come from the input, as a
// file system driver lists them, and the .uname comparison.
//
// Input: the image's kernel release (up to a NUL), the add-on's .uname size
// (u8) and that many bytes, then entries {attribute byte (bit 0: a
// directory), name length in code units (u16), the UTF-16 name}. The driver
// gives every name its NUL; a NUL inside a name ends it there.
//
// The names that come back must be exactly the entries that are plain
// files, not hidden, 7-bit, at most 255 units long and end in ".addon.efi"
// in any case, sorted by code unit.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "boot/addons.h"
#include "boot/util.h"
#include "efi/protocol/file.h"
#include "tests/fuzz/firmware-shim.h"

namespace {

struct Entry {
    bool directory;
    std::u16string name;
};

struct Fake {
    std::vector<Entry> entries;
    size_t next;
    int opens, closes;
} fake;

EFI_STATUS EFIAPI dir_close(EFI_FILE *) {
    fake.closes++;
    return EFI_SUCCESS;
}

// One EFI_FILE_INFO record per Read; EFI_BUFFER_TOO_SMALL with the size it
// needs, and 0 bytes at the end of the directory.
EFI_STATUS fill_info(UINTN *size, void *buffer, const std::u16string &name, bool directory, bool advance) {
    UINTN needed = sizeof(EFI_FILE_INFO) + 2 * (name.size() + 1);
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    EFI_FILE_INFO *info = (EFI_FILE_INFO *)buffer;
    memset(info, 0, sizeof(EFI_FILE_INFO));
    info->Size = needed;
    info->FileSize = 4096;
    info->Attribute = directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE;
    memcpy(info->FileName, name.c_str(), 2 * (name.size() + 1));
    *size = needed;
    if (advance) fake.next++;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI dir_read(EFI_FILE *, UINTN *size, void *buffer) {
    if (fake.next >= fake.entries.size()) {
        *size = 0;
        return EFI_SUCCESS;
    }
    const Entry &e = fake.entries[fake.next];
    return fill_info(size, buffer, e.name, e.directory, true);
}

EFI_STATUS EFIAPI dir_get_info(EFI_FILE *, const EFI_GUID *type, UINTN *size, void *buffer) {
    if (memcmp(type, &EFI_FILE_INFO_ID, sizeof(EFI_GUID)) != 0) return EFI_UNSUPPORTED;
    return fill_info(size, buffer, u"addons", true, false);
}

EFI_FILE directory = {0x00010000,   nullptr, dir_close, nullptr, dir_read, nullptr, nullptr, nullptr,
                      dir_get_info, nullptr, nullptr,   nullptr, nullptr,  nullptr, nullptr};

EFI_STATUS EFIAPI root_open(EFI_FILE *, EFI_FILE **file, const CHAR16 *, UINT64 mode, UINT64) {
    if (mode != EFI_FILE_MODE_READ) abort();
    fake.opens++;
    *file = &directory;
    return EFI_SUCCESS;
}

EFI_FILE root = {0x00010000, root_open};

bool wanted(const Entry &e) {
    const std::u16string &n = e.name;
    if (e.directory || n.empty() || n[0] == u'.' || n.size() > ADDON_NAME_MAX) return false;
    for (char16_t c : n)
        if (c > 0x7F) return false;
    const std::u16string suffix = u".addon.efi";
    if (n.size() < suffix.size()) return false;
    for (size_t i = 0; i < suffix.size(); i++) {
        char16_t c = n[n.size() - suffix.size() + i];
        if (c >= u'A' && c <= u'Z') c = (char16_t)(c + 32);
        if (c != suffix[i]) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 0x10000) return -1;
    const uint8_t *p = data, *end = data + size;
    // The image's release, NUL-terminated in a block of its own size.
    const uint8_t *nul = (const uint8_t *)memchr(p, 0, size);
    if (!nul || end - nul < 2) return -1;
    std::vector<char> uname(p, nul + 1);
    p = nul + 1;
    size_t uname_size = *p++;
    if ((size_t)(end - p) < uname_size) return -1;
    std::vector<char> addon_uname(p, p + uname_size);
    p += uname_size;

    fake = {};
    while (end - p >= 3) {
        Entry e;
        e.directory = p[0] & 1;
        size_t units = p[1] | p[2] << 8;
        p += 3;
        for (size_t i = 0; i < units && end - p >= 2; i++, p += 2) {
            char16_t c = (char16_t)(p[0] | p[1] << 8);
            if (c == 0) break;
            e.name.push_back(c);
        }
        fake.entries.push_back(e);
    }

    EFI_SYSTEM_TABLE *st = fuzz::system_table();
    ST = st;
    BS = st->BootServices;
    RT = st->RuntimeServices;

    CHAR16 **names = nullptr;
    size_t n_names = 0;
    if (load_addons_from_dir(&root, u"\\loader\\addons", &names, &n_names) != EFI_SUCCESS) abort();
    if (fake.opens != 1 || fake.closes != 1) abort();

    std::vector<std::u16string> expected;
    for (const Entry &e : fake.entries)
        if (wanted(e)) expected.push_back(e.name);
    std::sort(expected.begin(), expected.end());
    if (n_names != expected.size() || (n_names == 0) != (names == nullptr)) abort();
    for (size_t i = 0; i < n_names; i++)
        if (std::u16string((const char16_t *)names[i]) != expected[i]) abort();
    free_string_array(names);

    // Each .uname byte equals the release's, a NUL in both ending it early.
    bool match = true;
    for (size_t i = 0; i < uname_size; i++) {
        if (i >= uname.size() || uname[i] != addon_uname[i]) {
            match = false;
            break;
        }
        if (uname[i] == 0) break;
    }
    const char *section = uname_size ? addon_uname.data() : "";
    if (addon_uname_matches(uname.data(), section, uname_size) != match) abort();
    return 0;
}

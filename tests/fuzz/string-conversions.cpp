// The stub's string conversions and comparisons: UTF-8 to UTF-16 over the
// input's bytes, and the UTF-16 helpers over the input read as two
// NUL-terminated UTF-16 strings (split at the first byte's position).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "boot/string-pool.h"
#include "boot/util.h"
#include "fundamental/string-util.h"
#include "tests/fuzz/firmware-shim.h"

static std::vector<char16_t> utf16_of(const uint8_t *data, size_t size) {
    std::vector<char16_t> text(size / 2 + 1, 0);
    if (size >= 2) memcpy(text.data(), data, size / 2 * 2);
    return text;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ST = fuzz::system_table();
    BS = ST->BootServices;
    RT = ST->RuntimeServices;

    // Exactly the input's bytes, no NUL: the conversion must stop at n.
    std::vector<char> bytes(data, data + size);
    free_pool(utf8_to_utf16_dup_n(bytes.empty() ? NULL : bytes.data(), size));
    free_pool(str8_dup_n(bytes.empty() ? NULL : bytes.data(), size));
    std::vector<char16_t> units(size + 1);
    if (size) utf8_to_utf16(bytes.data(), size, units.data());

    size_t split = size ? data[0] % (size + 1) : 0;
    std::vector<char16_t> a = utf16_of(data, split), b = utf16_of(data + split, size - split);
    str16_len(a.data());
    str16_sort_compare(a.data(), b.data());
    str16_sort_compare_addons(a.data(), b.data());
    nocase_compare16(a.data(), b.data());
    endswith_no_case_internal(a.data(), b.data());
    free_pool(str16_dup_n(a.data(), b.size()));

    std::vector<char> narrow_a(a.size()), narrow_b(b.size());
    for (size_t i = 0; i < a.size(); i++) narrow_a[i] = (char)a[i];
    for (size_t i = 0; i < b.size(); i++) narrow_b[i] = (char)b[i];
    str8_compare_n(narrow_a.data(), narrow_b.data(), SIZE_MAX);
    str8_compare_n(narrow_a.data(), narrow_b.data(), split);
    return 0;
}

// Byte strings for expected records: text with its NUL in UTF-16LE or in
// bytes, joined, and searched for.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "fakefw/fakefw.h"

using fakefw::Bytes;

// UTF-16LE bytes of text followed by its NUL.
inline Bytes u16z(std::u16string_view text) {
    Bytes b = fakefw::bytes_of(text);
    b.push_back(0);
    b.push_back(0);
    return b;
}

// The characters of text followed by a NUL.
inline Bytes z(std::string_view text) {
    Bytes b = fakefw::bytes_of(text);
    b.push_back(0);
    return b;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline bool contains(const Bytes &haystack, const Bytes &needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

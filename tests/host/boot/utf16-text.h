// UTF-16 text in and out of the stub: pool strings taken and made as the
// stub's own code owns them, and their UTF-8 reading for messages.
#pragma once

#include <stdarg.h>

#include <string>
#include <string_view>

#include "boot/efi-string.h"
#include "boot/util.h"
#include "fakefw/fakefw.h"

// Takes ownership of a pool string and returns its contents.
inline std::u16string take_string(CHAR16 *s) {
    if (!s) return u"<NULL>";
    std::u16string copy(s);
    BS->FreePool(s);
    return copy;
}

// A pool copy of a UTF-16 string, as the main flow owns its command line.
inline CHAR16 *pool_string(std::u16string_view text) {
    CHAR16 *s = (CHAR16 *)xmalloc((text.size() + 1) * sizeof(CHAR16));
    for (size_t i = 0; i < text.size(); i++) s[i] = text[i];
    s[text.size()] = 0;
    return s;
}

inline std::string utf8(const std::u16string &s) { return fakefw::narrow(s); }

// An independent reader of newc cpio archives for checking what the stub
// writes: every header field, the name, and that all padding is zero and
// counted from the start of the archive.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakefw/fakefw.h"

struct NewcEntry {
    size_t offset;  // of the header from the archive start
    std::string
        fields[13];  // ino mode uid gid nlink mtime filesize devmajor devminor rdevmajor rdevminor namesize check
    std::string name;
    fakefw::Bytes data;
    size_t data_offset;
};

// Parses the whole archive; a malformed one fails the calling test.
inline std::vector<NewcEntry> parse_newc(const fakefw::Bytes &a) {
    std::vector<NewcEntry> out;
    size_t p = 0;
    auto hex = [](const std::string &s) { return std::stoul(s, nullptr, 16); };
    auto zeros_until_aligned = [&](size_t &at) {
        while (at % 4) {
            EXPECT_LT(at, a.size());
            if (at >= a.size()) return;
            EXPECT_EQ(a[at], 0) << "padding byte at " << at;
            at++;
        }
    };
    for (;;) {
        EXPECT_LE(p + 110, a.size()) << "header past the end at " << p;
        if (p + 110 > a.size()) return out;
        NewcEntry e;
        e.offset = p;
        EXPECT_EQ(std::string(a.begin() + p, a.begin() + p + 6), "070701") << p;
        for (int i = 0; i < 13; i++) e.fields[i] = std::string(a.begin() + p + 6 + 8 * i, a.begin() + p + 14 + 8 * i);
        size_t namesize = hex(e.fields[11]), filesize = hex(e.fields[6]);
        size_t q = p + 110;
        EXPECT_LE(q + namesize, a.size());
        if (q + namesize > a.size()) return out;
        e.name = std::string(a.begin() + q, a.begin() + q + namesize - 1);
        EXPECT_EQ(a[q + namesize - 1], 0) << "name NUL";
        q += namesize;
        zeros_until_aligned(q);
        e.data_offset = q;
        EXPECT_LE(q + filesize, a.size());
        if (q + filesize > a.size()) return out;
        e.data.assign(a.begin() + q, a.begin() + q + filesize);
        q += filesize;
        zeros_until_aligned(q);
        out.push_back(e);
        p = q;
        if (e.name == "TRAILER!!!") {
            EXPECT_EQ(p, a.size()) << "bytes after the trailer";
            return out;
        }
    }
}

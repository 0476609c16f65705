// Flattened devicetrees written word by word, so that tests can make any
// blob, well-formed or not: a header, an empty reservation map, the
// structure block and the strings block, in this order.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fakefw/fakefw.h"

struct FdtBuilder {
    std::vector<uint32_t> words;  // the structure block, host order
    std::string strings;

    static constexpr uint32_t BEGIN_NODE = 1, END_NODE = 2, PROP = 3, NOP = 4, END = 9;

    FdtBuilder &begin_node(const std::string &name = "") {
        words.push_back(BEGIN_NODE);
        append_padded(name + '\0');
        return *this;
    }
    FdtBuilder &end_node() { return token(END_NODE); }
    FdtBuilder &token(uint32_t t) {
        words.push_back(t);
        return *this;
    }
    uint32_t name_offset(const std::string &name) {
        size_t at = strings.find(name + '\0');
        if (at != std::string::npos && (at == 0 || strings[at - 1] == 0)) return (uint32_t)at;
        uint32_t offset = (uint32_t)strings.size();
        strings += name + '\0';
        return offset;
    }
    // value as given: a string property carries its NUL in `value`.
    FdtBuilder &prop(const std::string &name, const std::string &value) {
        return prop_raw((uint32_t)value.size(), name_offset(name), value);
    }
    FdtBuilder &prop_raw(uint32_t length, uint32_t name_offset, const std::string &value) {
        words.insert(words.end(), {PROP, length, name_offset});
        append_padded(value);
        return *this;
    }
    // The usual root: compatible first, then a child, then the ends.
    static FdtBuilder with_compatible(const std::string &compatible) {
        FdtBuilder b;
        b.begin_node().prop("compatible", compatible + '\0').begin_node("cpus").end_node().end_node().token(END);
        return b;
    }

    fakefw::Bytes build() const {
        const uint32_t header = 40, rsvmap = 16;
        uint32_t struct_size = (uint32_t)words.size() * 4;
        uint32_t strings_offset = header + rsvmap + struct_size;
        uint32_t total = strings_offset + (uint32_t)strings.size();
        fakefw::Bytes b(total, 0);
        put(b, 0, 0xd00dfeed);
        put(b, 4, total);
        put(b, 8, header + rsvmap);
        put(b, 12, strings_offset);
        put(b, 16, header);
        put(b, 20, 17);
        put(b, 24, 16);
        put(b, 32, (uint32_t)strings.size());
        put(b, 36, struct_size);
        for (size_t i = 0; i < words.size(); i++) put(b, header + rsvmap + 4 * i, words[i]);
        memcpy(b.data() + strings_offset, strings.data(), strings.size());
        return b;
    }

    static void put(fakefw::Bytes &b, size_t offset, uint32_t v) {
        b[offset] = (uint8_t)(v >> 24);
        b[offset + 1] = (uint8_t)(v >> 16);
        b[offset + 2] = (uint8_t)(v >> 8);
        b[offset + 3] = (uint8_t)v;
    }

  private:
    void append_padded(const std::string &bytes) {
        for (size_t i = 0; i < bytes.size(); i += 4) {
            uint32_t w = 0;
            for (size_t k = 0; k < 4; k++) w = w << 8 | (i + k < bytes.size() ? (uint8_t)bytes[i + k] : 0);
            words.push_back(w);
        }
    }
};

// Header field offsets, for tests that break one.
enum FdtField : size_t {
    FDT_F_MAGIC = 0,
    FDT_F_TOTALSIZE = 4,
    FDT_F_OFF_STRUCT = 8,
    FDT_F_OFF_STRINGS = 12,
    FDT_F_OFF_RSVMAP = 16,
    FDT_F_SIZE_STRINGS = 32,
    FDT_F_SIZE_STRUCT = 36,
};

// The #VC handler's x86 instruction decoder over any bytes, in 64-bit and
// 32-bit code. Input: a mode byte (bit 0: 64-bit code), then the bytes at
// the faulting address; the decoder's window is a heap block of exactly
// those bytes, so AddressSanitizer sees any read past it.
//
// Beyond not crashing, a decoded instruction must be one the processor
// would read the same way from its own bytes: decoding exactly its length
// gives the same result, one byte less is not enough (ERR_NO_DATA), and its
// parts fit inside it. In 64-bit code a REX byte that another prefix follows
// is ignored by the processor: without it, the instruction is the same, one
// byte shorter.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "kernel-image/core/cc/insn-decode.h"

namespace {

bool same_parts(const decoded_instruction &a, const decoded_instruction &b) {
    return a.length == b.length && a.attributes == b.attributes && a.operand_size == b.operand_size &&
           a.address_size == b.address_size && a.opcode.value == b.opcode.value && a.opcode.count == b.opcode.count &&
           a.modrm.value == b.modrm.value && a.sib.value == b.sib.value &&
           a.displacement.value == b.displacement.value && a.immediate1.value == b.immediate1.value &&
           a.immediate2.value == b.immediate2.value && a.prefixes.value == b.prefixes.value &&
           a.rex_prefix.value == b.rex_prefix.value && a.vex_prefix.value == b.vex_prefix.value;
}

int decode(const uint8_t *bytes, size_t size, bool mode_64bit, decoded_instruction *insn) {
    std::vector<uint8_t> window(bytes, bytes + size);
    start_instruction_decode(insn, window.data(), window.size(), mode_64bit);
    int r = decode_immediates(insn);
    // A whole decode agrees with the steps.
    decoded_instruction full;
    if ((decode_full_instruction(&full, window.data(), window.size(), mode_64bit ? 1 : 0) == 0) != (r == 0)) abort();
    // The pointers lead into the copy, which goes now.
    insn->start = insn->end = insn->next = nullptr;
    return r;
}

bool legacy_prefix(uint8_t b) {
    switch (b) {
    case 0x26:
    case 0x2e:
    case 0x36:
    case 0x3e:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0xf0:
    case 0xf2:
    case 0xf3:
        return true;
    default:
        return false;
    }
}

bool rex(uint8_t b) { return (b & 0xf0) == 0x40; }

// The first REX byte of the prefix run that a prefix follows, dropped.
void check_ignored_rex(const uint8_t *bytes, size_t size, const decoded_instruction &insn) {
    size_t k = insn.emulate_prefix_size;
    while (k + 1 < insn.length && legacy_prefix(bytes[k])) k++;
    if (k + 1 >= insn.length || !rex(bytes[k]) || !(legacy_prefix(bytes[k + 1]) || rex(bytes[k + 1]))) return;
    std::vector<uint8_t> without(bytes, bytes + size);
    without.erase(without.begin() + (long)k);
    decoded_instruction other;
    if (decode(without.data(), without.size(), true, &other) != 0) abort();
    if (other.length + 1u != insn.length || other.operand_size != insn.operand_size ||
        other.opcode.value != insn.opcode.value || other.attributes != insn.attributes)
        abort();
}

void check(const uint8_t *bytes, size_t size, bool mode_64bit) {
    decoded_instruction insn;
    int r = decode(bytes, size, mode_64bit, &insn);
    if (r != 0) {
        if (r != ERR_INVALID && r != ERR_NO_DATA) abort();
        return;
    }
    size_t window = size < 15 ? size : 15;
    if (insn.length == 0 || insn.length > window) abort();
    if (insn.operand_size != 2 && insn.operand_size != 4 && insn.operand_size != 8) abort();
    if (insn.address_size != 2 && insn.address_size != 4 && insn.address_size != 8) abort();
    if (!mode_64bit && (insn.operand_size == 8 || insn.address_size == 8 || insn.rex_prefix.count)) abort();
    unsigned parts = insn.emulate_prefix_size + insn.prefixes.count + insn.rex_prefix.count + insn.vex_prefix.count +
                     insn.opcode.count + insn.modrm.count + insn.sib.count + insn.displacement.count +
                     insn.immediate1.count + insn.immediate2.count;
    // Ignored REX prefixes are the only bytes no part counts.
    if (parts > insn.length) abort();
    if (insn.opcode.count == 0 || insn.opcode.count > 3) abort();

    decoded_instruction exact;
    if (decode(bytes, insn.length, mode_64bit, &exact) != 0 || !same_parts(insn, exact)) abort();
    decoded_instruction shorter;
    if (decode(bytes, insn.length - 1u, mode_64bit, &shorter) != ERR_NO_DATA) abort();

    // The step functions are idempotent on a decoded instruction.
    std::vector<uint8_t> copy(bytes, bytes + size);
    decoded_instruction again;
    start_instruction_decode(&again, copy.data(), copy.size(), mode_64bit);
    if (decode_prefixes(&again) || decode_opcode(&again) || decode_modrm(&again) || decode_sib(&again) ||
        decode_displacement(&again) || decoded_length(&again) || decode_immediates(&again))
        abort();
    if (!same_parts(insn, again)) abort();
    (void)is_rip_relative(&again);
    (void)rep_prefix_present(&again);
    if (mode_64bit) check_ignored_rex(bytes, size, insn);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    init_opcode_table_pointers();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 + 32) return -1;
    bool mode_64bit = data[0] & 1;
    check(data + 1, size - 1, mode_64bit);
    check(data + 1, size - 1, !mode_64bit);
    return 0;
}
